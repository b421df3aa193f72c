#pragma once

#include "app/http_server.hpp"

namespace signin {

// GET /login: "已登录" when the client answers with an account; otherwise the URL of the
// latest QR attempt, or 404 when there has been none.
boost::asio::awaitable<app::Reply> login(const app::Request& request);

}  // namespace signin
