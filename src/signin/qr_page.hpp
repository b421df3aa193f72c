#pragma once
// The QR sign-in seen in a browser: a page that shows the current code and follows the
// sign-in until it is done, and the code alone as SVG.

#include "async/asio.hpp"
#include "http/message.hpp"
#include "signin/state.hpp"

namespace signin {

// GET /login/qr: the page (self-contained: no outside scripts, styles or fonts).
async::awaitable<http::Reply> login_qr_page(const http::Request& request, const State& state);

// GET /login/qr.svg: the current code; 404 with the error body when no QR sign-in is
// under way.
async::awaitable<http::Reply> login_qr_svg(const http::Request& request, const State& state);

// GET /login/qr.json: {"state": "starting" | "signing_in" | "qr" | "signed_in" | "failed"},
// what the page polls. It asks Telegram nothing and prints nothing.
async::awaitable<http::Reply> login_qr_state(const http::Request& request, const State& state);

}  // namespace signin
