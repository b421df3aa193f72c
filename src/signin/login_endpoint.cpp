#include "signin/login_endpoint.hpp"

#include "app/console_output.hpp"
#include "signin/state.hpp"
#include "telegram/fields.hpp"

namespace signin {

boost::asio::awaitable<app::Reply> login(const app::Request&) {
  try {
    auto user = co_await signed_in_client().get_me();
    app::print_line(telegram::text_field(user, "first_name"));
    co_return app::text_reply(app::http::status::ok, "已登录");
  } catch (const std::exception&) {
    // Not signed in (yet): the QR attempt, if any, is the answer.
  }
  if (qr_login_global.empty()) co_return app::error_reply(app::http::status::not_found, "No QR login process found");
  co_return app::text_reply(app::http::status::ok, qr_login_global);
}

}  // namespace signin
