#pragma once

#include "async/asio.hpp"
#include "http/message.hpp"
#include "signin/state.hpp"

namespace signin {

// GET /login: "已登录" when the client answers with an account; otherwise the URL of the
// latest QR attempt, or 404 when there has been none.
async::awaitable<http::Reply> login(const http::Request& request, const State& state);

}  // namespace signin
