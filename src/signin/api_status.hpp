#pragma once
// GET /api/v1/status: where the sign-in and the Telegram connection stand, for programs.

#include "async/asio.hpp"
#include "http/message.hpp"
#include "signin/state.hpp"

namespace signin {

// {"state": the sign-in state (the names of /login/qr.json), "qr_link": the login URL
// while a QR sign-in waits for its scan, else null, "telegram_connection": the state of
// the sign-in's client's connection ("none" before its first update),
// "telegram_unreachable_since": since when Telegram has not been reachable (from the start
// until it first is), else null, "version": tgate's}.
async::awaitable<http::Reply> api_status(const http::Request& request, const State& state);

}  // namespace signin
