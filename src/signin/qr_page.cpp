/*
 * Serves the browser side of a QR sign-in: a page with the code already drawn into it, the code
 * alone as SVG, and the phase as JSON. The handlers only read the shared State, which the sign-in
 * changes in the background, so two requests in a row may see different phases or links. The
 * server fills the page once; from then on its script fetches the status and the SVG and repaints.
 * qr_under_way decides for the page and the SVG alike whether there is a code to draw.
 */
#include "signin/qr_page.hpp"

#include "signin/qr_code.hpp"
#include "signin/service_status.hpp"
#include "signin/state.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <string_view>

namespace signin {
namespace {

constexpr std::string_view no_qr_login = "No QR login process found";

// Both halves are needed. The sign-in enters Phase::qr before it has asked for a link, so the
// phase alone does not mean there is a code; and a link may still be stored when the QR phase is
// over, so the link alone could bring back a code that is of no more use.
bool qr_under_way(const State& state) { return state.phase == Phase::qr && !state.qr_login_global.empty(); }

// The page: the code as it is now, then every two seconds the state (from /api/v1/status,
// beside the page whatever prefix a front proxy gives it) and, while a QR sign-in runs, the
// code again (TDLib replaces it about every 30 s). Until there is a code, a Telegram that
// cannot be reached is named, with since when.
// clang-format off
constexpr std::string_view page_template = R"page(<!DOCTYPE html>
<html lang="zh">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tgate · 扫码登录</title>
<style>
  body {{ font-family: sans-serif; background: #f4f4f4; color: #111; text-align: center; margin: 2em; }}
  #code {{ width: min(80vmin, 520px); height: min(80vmin, 520px); margin: 1em auto; background: #fff; }}
  #code svg {{ width: 100%; height: 100%; display: block; }}
  #state {{ font-size: 1.4em; }}
  .done #code {{ display: none; }}
</style>
</head>
<body class="{state}">
<h1>tgate</h1>
<p id="state">{message}</p>
<div id="code">{svg}</div>
<p>Telegram → 设置 → 设备 → 连接桌面设备 (Settings → Devices → Link Desktop Device)</p>
<script>
  // The token the page was opened with goes along with its requests in a header, and
  // leaves the address bar at once: a query string ends up in access logs and history.
  const params = new URLSearchParams(location.search);
  const token = params.get("access_token");
  if (token !== null) {{
    params.delete("access_token");
    const query = params.toString();
    history.replaceState(null, "", location.pathname + (query ? "?" + query : "") + location.hash);
  }}
  const headers = token ? {{Authorization: "Bearer " + token}} : {{}};
  const messages = {{
    qr: "{qr_message}",
    signed_in: "{signed_in_message}",
    failed: "{failed_message}",
  }};
  async function poll() {{
    try {{
      const status = await (await fetch("../api/v1/status", {{cache: "no-store", headers}})).json();
      const state = status.state;
      const since = status.telegram_unreachable_since;
      const connecting = since && ["starting", "signing_in", "qr"].includes(state) && !status.qr_link;
      document.getElementById("state").textContent = connecting
          ? "{connecting_message} (" + new Date(since).toLocaleString() + ")"
          : messages[state] || "{waiting_message}";
      document.body.className = state === "signed_in" || state === "failed" ? "done" : state;
      if (state === "qr") {{
        const answer = await fetch("qr.svg", {{cache: "no-store", headers}});
        if (answer.ok) document.getElementById("code").innerHTML = await answer.text();
      }}
      if (state === "signed_in") return;
    }} catch (e) {{
    }}
    setTimeout(poll, 2000);
  }}
  setTimeout(poll, 2000);
</script>
</body>
</html>
)page";
// clang-format on

constexpr std::string_view qr_message = "请用 Telegram 扫描二维码登录 · Scan the code with Telegram";
// These texts go unescaped into the page, both as HTML and inside double-quoted strings of the
// script. A double quote, a backslash or a line break in one of them would break the script, and
// with it the polling.
constexpr std::string_view signed_in_message = "已登录 · Signed in";
constexpr std::string_view failed_message = "登录失败 · Sign-in failed (see the server's console)";
constexpr std::string_view waiting_message = "等待二维码 · Waiting for a QR sign-in";
constexpr std::string_view connecting_message = "正在连接 Telegram · Connecting to Telegram";

// Before there is a code to scan, the sign-in waits for Telegram.
bool connecting(const State& state) {
  // Phase::qr counts only while no link has been published: once a code is on the page, the user
  // has something to do and the outage is not named. The script's poll() applies the same rule to
  // the status it fetches, so a change here belongs there too.
  const bool before_code = state.phase == Phase::starting || state.phase == Phase::signing_in ||
                           (state.phase == Phase::qr && !qr_under_way(state));
  return before_code && state.telegram_unreachable_since.has_value();
}

std::string page_message(const State& state) {
  // Comes before the switch so that an outage replaces the phase's usual text, as in "… (since
  // 2026-12-16T10:00:00Z)". connecting() is true only when the time is set, which is what allows
  // the dereference.
  if (connecting(state))
    return fmt::format("{} (since {})", connecting_message, utc_time(*state.telegram_unreachable_since));
  switch (state.phase) {
    case Phase::qr:
      return std::string(qr_message);
    case Phase::signed_in:
      return std::string(signed_in_message);
    case Phase::failed:
    case Phase::session_ended:
      return std::string(failed_message);
    default:
      return std::string(waiting_message);
  }
}

// A stored copy could show a code that has since been replaced, or a phase that has passed.
http::Reply no_cache(http::Reply reply) {
  reply.message.set(http::field::cache_control, "no-store");
  return reply;
}

}  // namespace

async::awaitable<http::Reply> login_qr_page(const http::Request&, const State& state) {
  const Phase phase = state.phase;
  // The three phases in which a sign-in is over share the class "done", which hides the code box
  // through the style sheet; in the others the phase's own name becomes the class of the body.
  const bool done = phase == Phase::signed_in || phase == Phase::failed || phase == Phase::session_ended;
  // fmt::runtime leaves the template unchecked at compile time: a placeholder without an argument
  // of the same name throws when the page is requested. Braces meant for the CSS and the script
  // have to be doubled in the template, while those inside an inserted value are left as they are.
  const std::string page =
      fmt::format(fmt::runtime(page_template), fmt::arg("state", done ? "done" : phase_name(phase)),
                  fmt::arg("message", page_message(state)),
                  fmt::arg("svg", qr_under_way(state) ? render_qr_svg(state.qr_login_global) : std::string()),
                  fmt::arg("qr_message", qr_message), fmt::arg("signed_in_message", signed_in_message),
                  fmt::arg("failed_message", failed_message), fmt::arg("waiting_message", waiting_message),
                  fmt::arg("connecting_message", connecting_message));
  http::Reply reply = no_cache(http::text_reply(http::status::ok, page, "text/html; charset=utf-8"));
  // It shows a sign-in code: no other site may frame it (and trick a click on it), and its
  // address, which may hold the token, is never sent on as a Referer.
  reply.message.set("Content-Security-Policy", "frame-ancestors 'none'");
  // Says the same as frame-ancestors, for browsers that do not know that directive.
  reply.message.set(http::field::x_frame_options, "DENY");
  reply.message.set("Referrer-Policy", "no-referrer");
  co_return reply;
}

async::awaitable<http::Reply> login_qr_svg(const http::Request&, const State& state) {
  // On this 404 the page's script leaves the picture it has in place and tries again in its next
  // round.
  if (!qr_under_way(state)) co_return http::error_reply(http::status::not_found, no_qr_login);
  co_return no_cache(http::text_reply(http::status::ok, render_qr_svg(state.qr_login_global), "image/svg+xml"));
}

// Needs only the phase and no client, so it answers even before the sign-in has made one.
async::awaitable<http::Reply> login_qr_state(const http::Request&, const State& state) {
  boost::json::object body;
  body["state"] = phase_name(state.phase);
  co_return no_cache(http::json_reply(http::status::ok, boost::json::serialize(body)));
}

}  // namespace signin
