#include "app/routes.hpp"

#include "api/failure.hpp"
#include "app/openapi.hpp"
#include "media/api_file.hpp"
#include "media/down.hpp"
#include "media/video_stream.hpp"
#include "metrics/metrics.hpp"
#include "search/api_search.hpp"
#include "search/get.hpp"
#include "signin/api_status.hpp"
#include "signin/health.hpp"
#include "signin/login.hpp"
#include "signin/qr_page.hpp"

namespace app {
namespace {

async::awaitable<http::Reply> metrics_page(const http::Request&) {
  co_return http::text_reply(http::status::ok, metrics::exposition(), "text/plain; version=0.0.4");
}

// What an /api/v1/ route answers to a failure it does not handle itself: a problem, as
// every failure of those routes is.
http::Reply api_internal_error() {
  return api::problem({api::Code::internal_error, "tgate failed to answer; the log says why"});
}

async::awaitable<http::Reply> index_route(Service& service, const http::Request& request) {
  if (!service.index) co_return api::problem({api::Code::bad_request, "this tgate has no index"});
  switch (request.message.method()) {
    case http::verb::put:
      co_return co_await service.index->put(request);
    case http::verb::delete_:
      co_return co_await service.index->remove(request);
    default:
      co_return co_await service.index->get(request);
  }
}

}  // namespace

std::vector<http::Route> make_routes(Service& service) {
  const auto& access = service.access;
  const auto& state = service.sign_in;
  auto& store = service.media;
  auto& searches = service.searches;
  const bool pic_none = service.pic_none;
  // Media routes send a post's content: every answer of theirs is sandboxed. They also take
  // signed links, so that one video or picture can be handed to a browser.
  constexpr bool sandboxed = true;
  using http::Access;
  // Filled from the table itself once it is made.
  auto signable = std::make_shared<std::vector<std::string>>();
  std::vector<http::Route> routes{
      {"/video", [&state, &store](const http::Request& request) { return media::video_stream(request, state, store); },
       Access::token_or_signed_link, sandboxed},
      {"/down",
       [&state, &store, pic_none](const http::Request& request) {
         return media::down(request, state, store, pic_none);
       },
       Access::token_or_signed_link, sandboxed},
      {"/", [&state, &searches](const http::Request& request) { return search::get(request, state, searches); }},
      {"/login", [&state](const http::Request& request) { return signin::login(request, state); }},
      {"/login/qr", [&state](const http::Request& request) { return signin::login_qr_page(request, state); }},
      {"/login/qr.svg", [&state](const http::Request& request) { return signin::login_qr_svg(request, state); }},
      {"/login/qr.json", [&state](const http::Request& request) { return signin::login_qr_state(request, state); }},
      {"/metrics", metrics_page},
      {"/api/v1/status", [&state](const http::Request& request) { return signin::api_status(request, state); },
       Access::token, !sandboxed, api_internal_error},
      {"/api/v1/search",
       [&state, &searches](const http::Request& request) { return search::api_search(request, state, searches); },
       Access::token, !sandboxed, api_internal_error},
      {"/api/v1/index", [&service](const http::Request& request) { return index_route(service, request); },
       Access::token, !sandboxed, api_internal_error},
      {"/api/v1/index/channels/{name}",
       [&service](const http::Request& request) { return index_route(service, request); }, Access::token, !sandboxed,
       api_internal_error},
      {"/api/v1/file",
       [&state, &store](const http::Request& request) { return media::api_file(request, state, store); },
       Access::token_or_signed_link, sandboxed, api_internal_error},
      {"/sign", [access, signable](const http::Request& request) { return guard::sign(request, *access, *signable); }},
      // A description, not data, and no secret: open to client generators, token or not.
      {"/openapi.json", openapi, Access::open},
      // Probes of balancers and supervisors, which carry no token: one word each, no more.
      {"/livez", signin::livez, Access::open},
      {"/readyz", [&state](const http::Request& request) { return signin::readyz(request, state); }, Access::open},
  };
  for (auto& route : routes)
    if (route.path == "/api/v1/index/channels/{name}") route.methods = {http::verb::put, http::verb::delete_};
  *signable = guard::signable_paths(routes);
  guard::guard_routes(routes, access);
  return routes;
}

}  // namespace app
