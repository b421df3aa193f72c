#pragma once
// GET /api/v1/status: where the sign-in and the Telegram connection stand, for programs.

#include "async/asio.hpp"
#include "http/message.hpp"
#include "signin/state.hpp"

namespace signin {

// {"state": the sign-in state (the names of /login/qr.json), "qr_link": the login URL
// while a QR sign-in waits for its scan, else null, "telegram_connection": the state of
// the signed-in client's connection ("none" before there is one), "version": tgate's}.
async::awaitable<http::Reply> api_status(const http::Request& request, const State& state);

}  // namespace signin
