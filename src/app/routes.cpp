#include "app/routes.hpp"

#include "app/openapi.hpp"
#include "media/api_file.hpp"
#include "media/down.hpp"
#include "media/video_stream.hpp"
#include "metrics/metrics.hpp"
#include "search/api_search.hpp"
#include "search/get.hpp"
#include "signin/api_status.hpp"
#include "signin/login.hpp"
#include "signin/qr_page.hpp"

namespace app {
namespace {

async::awaitable<http::Reply> metrics_page(const http::Request&) {
  co_return http::text_reply(http::status::ok, metrics::exposition(), "text/plain; version=0.0.4");
}

// Media come from channel posts: a browser that opens one directly treats it as a
// sandboxed document, which runs no script and has no origin of its own.
http::Handler sandboxed(http::Handler handler) {
  return [handler = std::move(handler)](const http::Request& request) -> async::awaitable<http::Reply> {
    http::Reply reply = co_await handler(request);
    reply.message.set("Content-Security-Policy", "sandbox");
    co_return reply;
  };
}

}  // namespace

std::vector<http::Route> make_routes(Service& service) {
  const auto& access = service.access;
  const auto& state = service.sign_in;
  auto& store = service.media;
  auto& searches = service.searches;
  const bool pic_none = service.pic_none;
  // Media routes also take signed links, so one video or picture can be handed to a browser.
  constexpr bool signable = true;
  const auto route = [&](auto handler, bool takes_signed_links) {
    return guard::guarded(http::Handler(std::move(handler)), access, takes_signed_links);
  };
  return {
      {"/video",
       sandboxed(
           route([&state, &store](const http::Request& request) { return media::video_stream(request, state, store); },
                 signable))},
      {"/down",
       sandboxed(route([&state, &store, pic_none](
                           const http::Request& request) { return media::down(request, state, store, pic_none); },
                       signable))},
      {"/", route([&state, &searches](const http::Request& request) { return search::get(request, state, searches); },
                  !signable)},
      {"/login", route([&state](const http::Request& request) { return signin::login(request, state); }, !signable)},
      {"/login/qr",
       route([&state](const http::Request& request) { return signin::login_qr_page(request, state); }, !signable)},
      {"/login/qr.svg",
       route([&state](const http::Request& request) { return signin::login_qr_svg(request, state); }, !signable)},
      {"/login/qr.json",
       route([&state](const http::Request& request) { return signin::login_qr_state(request, state); }, !signable)},
      {"/metrics", route(metrics_page, !signable)},
      {"/api/v1/status",
       route([&state](const http::Request& request) { return signin::api_status(request, state); }, !signable)},
      {"/api/v1/search",
       route([&state, &searches](const http::Request& request) { return search::api_search(request, state, searches); },
             !signable)},
      {"/api/v1/file",
       sandboxed(
           route([&state, &store](const http::Request& request) { return media::api_file(request, state, store); },
                 signable))},
      {"/sign", route([access](const http::Request& request) { return guard::sign(request, *access); }, !signable)},
      // A description, not data; behind the token all the same, like every route.
      {"/openapi.json", route(openapi, !signable)},
  };
}

}  // namespace app
