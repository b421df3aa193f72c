#include "signin/login.hpp"

#include "async/cancellation.hpp"
#include "console/status.hpp"
#include "signin/state.hpp"
#include "telegram/fields.hpp"

#include <boost/system/system_error.hpp>

namespace signin {

async::awaitable<http::Reply> login(const http::Request&, const State& state) {
  try {
    auto user = co_await state.signed_in_client().get_me();
    console::print_line(telegram::text_field(user, "first_name"));
    co_return http::text_reply(http::status::ok, "已登录");
  } catch (const boost::system::system_error& error) {
    // Cancelled because the client went away: nobody to answer.
    if (async::is_cancellation(error)) throw;
  } catch (const std::exception&) {
    // Not signed in (yet), or Telegram did not answer in time: the QR attempt, if any, is
    // the answer.
  }
  if (state.qr_login_global.empty()) co_return http::error_reply(http::status::not_found, "No QR login process found");
  co_return http::text_reply(http::status::ok, state.qr_login_global);
}

}  // namespace signin
