/*
 * Builds the status reply from the sign-in state alone, without waiting on anything.
 */
#include "signin/api_status.hpp"

#include "signin/service_status.hpp"
#include "util/version.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace signin {

async::awaitable<http::Reply> api_status(const http::Request&, const State& state) {
  boost::json::object body;
  body["state"] = phase_name(state.phase);
  // Null is set first so that the key is present in every reply; a link still held after the QR
  // phase is not shown.
  body["qr_link"] = nullptr;
  if (state.phase == Phase::qr && !state.qr_login_global.empty()) body["qr_link"] = state.qr_login_global;
  body["telegram_connection"] = state.telegram_connection;
  body["telegram_unreachable_since"] = nullptr;
  if (state.telegram_unreachable_since)
    body["telegram_unreachable_since"] = utc_time(*state.telegram_unreachable_since);
  body["version"] = util::tgate_version;
  auto reply = http::json_reply(http::status::ok, boost::json::serialize(body));
  // The status changes and may carry a login URL, so caches must not store it.
  reply.message.set(http::field::cache_control, "no-store");
  co_return reply;
}

}  // namespace signin
