#pragma once
// GET /livez and GET /readyz: for load balancers and service supervisors. Open to anyone,
// so they tell nothing but the one word a balancer needs.

#include "async/asio.hpp"
#include "http/message.hpp"
#include "signin/state.hpp"

namespace signin {

// 200 "ok": the process answers requests.
async::awaitable<http::Reply> livez(const http::Request& request);

// 200 "ready" when the account is signed in and its Telegram connection is ready; else
// 503 with one word saying why: "not_signed_in" or "not_connected".
async::awaitable<http::Reply> readyz(const http::Request& request, const State& state);

}  // namespace signin
