#pragma once
// The project's one Asio alias and its completion tokens.
//
// Coroutines await operations with `use_awaitable`, which throws on failure. Where a
// failure is an ordinary outcome (an accept that fails, a timer cancelled on purpose, a
// peer that went away) objects of the `*_t` types below hand the error back as a value
// instead: their default token is as_tuple(use_awaitable), so
//     auto [error, socket] = co_await acceptor.async_accept();
// (the model is Asio's example cpp20/coroutines/echo_server_with_as_tuple_default.cpp).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace async {

using asio::awaitable;
using asio::use_awaitable;

// Completion token that gives (error, results...) instead of throwing.
using default_token = asio::as_tuple_t<asio::use_awaitable_t<>>;
inline constexpr default_token as_result{};

using steady_timer = default_token::as_default_on_t<asio::steady_timer>;
using tcp_acceptor = default_token::as_default_on_t<asio::ip::tcp::acceptor>;
using tcp_socket = default_token::as_default_on_t<asio::ip::tcp::socket>;
using tcp_resolver = default_token::as_default_on_t<asio::ip::tcp::resolver>;

}  // namespace async
