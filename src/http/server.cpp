#include "http/server.hpp"

#include "http/target.hpp"
#include "metrics/metrics.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace http {
namespace {

namespace beast = boost::beast;
using asio::ip::tcp;

// After running out of file descriptors, accepting pauses this long: retrying at once
// would fail again in a busy loop while the connections that hold them finish.
constexpr auto accept_pause = std::chrono::milliseconds(100);
constexpr std::size_t request_body_limit = 64 * 1024;
// Bounds of a request's head: the target (a search may name hundreds of channels) and the
// header fields each, plus room for the method and version around the target.
constexpr std::size_t target_limit = 64 * 1024;
constexpr std::size_t header_fields_limit = 64 * 1024;
constexpr std::size_t request_line_slack = 1024;
// A connection's read buffer that a large request has grown is given back above this.
constexpr std::size_t kept_buffer_capacity = 16 * 1024;
constexpr const char* server_name = "tgate";

bool out_of_resources(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == boost::system::errc::too_many_files_open_in_system ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory;
}

std::size_t header_fields_size(const Request& request) {
  std::size_t size = 0;
  for (const auto& header : request.message) size += header.name_string().size() + header.value().size() + 4;
  return size;
}

// The answer to a request whose target or header fields are over their bound, logged.
Reply refusal(status code, const std::string& message) {
  spdlog::warn("Request refused with {}: {}", static_cast<unsigned>(code), message);
  return error_reply(code, message);
}

Reply target_too_long() {
  return refusal(status::uri_too_long, fmt::format("request target longer than {} bytes", target_limit));
}

Reply header_fields_too_large() {
  return refusal(status::request_header_fields_too_large,
                 fmt::format("request header fields larger than {} bytes", header_fields_limit));
}

// The length of the target in the request line at the start of a raw head ("GET /x
// HTTP/1.1\r\n"); the whole head when its request line does not end in it.
std::size_t target_length(std::string_view head) {
  const auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return head.size();
  const auto line = head.substr(0, line_end);
  const auto first_space = line.find(' ');
  const auto last_space = line.rfind(' ');
  if (first_space == std::string_view::npos || last_space <= first_space) return line.size();
  return last_space - first_space - 1;
}

// A request, or the answer that refuses one too large to take.
struct Incoming {
  Request request;
  std::optional<Reply> refusal;
};

// Reads the next request of a connection, allowing it idle_timeout to arrive whole.
async::awaitable<Incoming> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                        std::chrono::steady_clock::duration idle_timeout) {
  request_parser<string_body> parser;
  parser.body_limit(request_body_limit);
  parser.header_limit(static_cast<std::uint32_t>(target_limit + header_fields_limit + request_line_slack));
  stream.expires_after(idle_timeout);
  auto [error, read] = co_await async_read(stream, buffer, parser, async::as_result);
  stream.expires_never();
  if (error == boost::beast::http::error::header_limit) {
    // The head is over both bounds together; its request line tells which one it broke.
    const std::string_view head(static_cast<const char*>(buffer.data().data()), buffer.size());
    co_return Incoming{{}, target_length(head) > target_limit ? target_too_long() : header_fields_too_large()};
  }
  if (error) throw boost::system::system_error(error);
  Incoming incoming{Request{parser.release()}, std::nullopt};
  if (incoming.request.message.target().size() > target_limit)
    incoming.refusal = target_too_long();
  else if (header_fields_size(incoming.request) > header_fields_limit)
    incoming.refusal = header_fields_too_large();
  if (buffer.size() == 0 && buffer.capacity() > kept_buffer_capacity) buffer.shrink_to_fit();
  co_return incoming;
}

// Counts an answer for /metrics when it has been sent, or has failed on the way.
struct Measured {
  std::string_view route;
  unsigned status;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::uint64_t body_bytes = 0;

  ~Measured() {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    metrics::http_request(route, status, took.count());
    metrics::http_body_bytes(route, body_bytes);
  }
};

// Sends a handler's answer: headers and body in one go, or headers and then the
// streamed body (headers only for HEAD).
async::awaitable<void> send_reply(beast::tcp_stream& stream, Reply& reply, bool head_only,
                                  std::chrono::steady_clock::duration idle_timeout, Measured& measured) {
  response_serializer<string_body> serializer(reply.message);
  stream.expires_after(idle_timeout);
  if (!head_only && !reply.stream) {
    co_await async_write(stream, serializer, async::use_awaitable);
    measured.body_bytes = reply.message.body().size();
    co_return;
  }
  co_await async_write_header(stream, serializer, async::use_awaitable);
  stream.expires_never();
  if (head_only) co_return;
  BodyWriter writer(stream, idle_timeout);
  try {
    co_await reply.stream(writer);
  } catch (...) {
    measured.body_bytes = writer.written();
    throw;
  }
  measured.body_bytes = writer.written();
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

const Route* Server::find_route(const Request& request) const {
  const std::string path = request_path(request.message.target());
  for (const auto& route : routes_)
    if (route.path == path) return &route;
  return nullptr;
}

async::awaitable<Reply> Server::dispatch(const Request& request, const Route* route) {
  if (!route) co_return text_reply(status::not_found, "404: Not Found");
  const auto method = request.message.method();
  if (method != verb::get && method != verb::head) {
    Reply reply = text_reply(status::method_not_allowed, "405: Method Not Allowed");
    reply.message.set(field::allow, "GET, HEAD");
    co_return reply;
  }
  try {
    co_return co_await route->handler(request);
  } catch (const std::exception& failure) {
    spdlog::error("Error handling request {} {}: {}", std::string(request.message.method_string()), route->path,
                  failure.what());
  }
  co_return text_reply(status::internal_server_error, "500 Internal Server Error");
}

// One connection: requests in, answers out, until the client closes or stops keeping
// the connection alive.
async::awaitable<void> Server::serve(async::tcp_socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  try {
    for (;;) {
      Incoming incoming = co_await read_request(stream, buffer, idle_timeout_);
      const Request& request = incoming.request;
      // A refused request is answered and its connection closed: what follows its head
      // cannot be told apart from the next request.
      const Route* route = incoming.refusal ? nullptr : find_route(request);
      Reply reply;
      if (incoming.refusal)
        reply = std::move(*incoming.refusal);
      else
        reply = co_await dispatch(request, route);
      auto& message = reply.message;
      message.version(incoming.refusal ? 11 : request.message.version());
      message.keep_alive(!incoming.refusal && request.message.keep_alive());
      message.set(field::server, server_name);
      if (reply.stream)
        message.content_length(reply.stream_length);
      else
        message.prepare_payload();
      Measured measured{route ? std::string_view(route->path) : std::string_view("none"), message.result_int()};
      co_await send_reply(stream, reply, request.message.method() == verb::head, idle_timeout_, measured);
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
