#include "http/server.hpp"

#include "http/target.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <spdlog/spdlog.h>

namespace http {
namespace {

namespace beast = boost::beast;
using asio::ip::tcp;

// After running out of file descriptors, accepting pauses this long: retrying at once
// would fail again in a busy loop while the connections that hold them finish.
constexpr auto accept_pause = std::chrono::milliseconds(100);
constexpr std::size_t request_body_limit = 64 * 1024;
constexpr const char* server_name = "tgate";

bool out_of_resources(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == boost::system::errc::too_many_files_open_in_system ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory;
}

// Reads the next request of a connection, allowing it idle_timeout to arrive whole.
async::awaitable<Request> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       std::chrono::steady_clock::duration idle_timeout) {
  request_parser<string_body> parser;
  parser.body_limit(request_body_limit);
  stream.expires_after(idle_timeout);
  co_await async_read(stream, buffer, parser, async::use_awaitable);
  stream.expires_never();
  co_return Request{parser.release()};
}

// Sends a handler's answer: headers and body in one go, or headers and then the
// streamed body (headers only for HEAD).
async::awaitable<void> send_reply(beast::tcp_stream& stream, Reply& reply, bool head_only,
                                  std::chrono::steady_clock::duration idle_timeout) {
  response_serializer<string_body> serializer(reply.message);
  stream.expires_after(idle_timeout);
  if (!head_only && !reply.stream) {
    co_await async_write(stream, serializer, async::use_awaitable);
    co_return;
  }
  co_await async_write_header(stream, serializer, async::use_awaitable);
  stream.expires_never();
  if (head_only) co_return;
  BodyWriter writer(stream, idle_timeout);
  co_await reply.stream(writer);
}

}  // namespace

Server::Server(asio::any_io_executor executor, std::vector<Route> routes,
               std::chrono::steady_clock::duration idle_timeout)
    : acceptor_(executor), routes_(std::move(routes)), idle_timeout_(idle_timeout) {}

void Server::listen(std::int64_t port) {
  if (port < 0 || port > 65535)
    throw boost::system::system_error(asio::error::invalid_argument, "port " + std::to_string(port));
  tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<std::uint16_t>(port));
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

async::awaitable<void> Server::run() {
  bool last_accept_failed = false;
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept();
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      // One line per run of failures: they repeat until descriptors are free again.
      if (!last_accept_failed) spdlog::warn("HTTP accept failed: {}", error.message());
      last_accept_failed = true;
      if (out_of_resources(error)) {
        async::steady_timer pause(acceptor_.get_executor(), accept_pause);
        co_await pause.async_wait();
      }
      continue;
    }
    last_accept_failed = false;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

async::awaitable<Reply> Server::dispatch(const Request& request) {
  const auto method = request.message.method();
  const std::string path = request_path(request.message.target());
  for (const auto& route : routes_) {
    if (route.path != path) continue;
    if (method != verb::get && method != verb::head) {
      Reply reply = text_reply(status::method_not_allowed, "405: Method Not Allowed");
      reply.message.set(field::allow, "GET, HEAD");
      co_return reply;
    }
    try {
      co_return co_await route.handler(request);
    } catch (const std::exception& failure) {
      spdlog::error("Error handling request {} {}: {}", std::string(request.message.method_string()), path,
                    failure.what());
    }
    co_return text_reply(status::internal_server_error, "500 Internal Server Error");
  }
  co_return text_reply(status::not_found, "404: Not Found");
}

// One connection: requests in, answers out, until the client closes or stops keeping
// the connection alive.
async::awaitable<void> Server::serve(async::tcp_socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  try {
    for (;;) {
      const Request request = co_await read_request(stream, buffer, idle_timeout_);
      Reply reply = co_await dispatch(request);
      auto& message = reply.message;
      message.version(request.message.version());
      message.keep_alive(request.message.keep_alive());
      message.set(field::server, server_name);
      if (reply.stream)
        message.content_length(reply.stream_length);
      else
        message.prepare_payload();
      co_await send_reply(stream, reply, request.message.method() == verb::head, idle_timeout_);
      if (!message.keep_alive()) break;
    }
  } catch (const boost::system::system_error&) {
    // The client went away or sent something unreadable: nothing to answer.
  } catch (const std::exception& failure) {
    spdlog::error("HTTP connection failed: {}", failure.what());
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace http
