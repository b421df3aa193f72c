#include "app/routes.hpp"

#include "media/down.hpp"
#include "media/video_stream.hpp"
#include "metrics/metrics.hpp"
#include "search/get.hpp"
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

std::vector<http::Route> make_routes(const Args& args, std::shared_ptr<const guard::Access> access) {
  const bool pic_none = args.picNone;
  const http::Handler down = [pic_none](const http::Request& request) { return media::down(request, pic_none); };
  const http::Handler sign = [access](const http::Request& request) { return guard::sign(request, *access); };
  // Media routes also take signed links, so one video or picture can be handed to a browser.
  constexpr bool signable = true;
  return {
      {"/video", sandboxed(guard::guarded(media::video_stream, access, signable))},
      {"/down", sandboxed(guard::guarded(down, access, signable))},
      {"/", guard::guarded(search::get, access, !signable)},
      {"/login", guard::guarded(signin::login, access, !signable)},
      {"/login/qr", guard::guarded(signin::login_qr_page, access, !signable)},
      {"/login/qr.svg", guard::guarded(signin::login_qr_svg, access, !signable)},
      {"/login/qr.json", guard::guarded(signin::login_qr_state, access, !signable)},
      {"/metrics", guard::guarded(metrics_page, access, !signable)},
      {"/sign", guard::guarded(sign, access, !signable)},
  };
}

}  // namespace app
