/*
 * Accepts TCP connections and answers HTTP requests on them with coroutines. run starts one
 * detached serve per connection; serve reads a request, has dispatch pick a handler by decoded
 * path, completes the reply's headers and writes it, then repeats while the connection is kept
 * alive. listen must succeed before run, and the server must outlive its connections, since they
 * use its routes and timeout. Every read and write of a connection runs under a deadline, which is
 * lifted while a handler works.
 */
#include "app/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>

namespace app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using asio::use_awaitable;

// After running out of file descriptors, accepting pauses this long: retrying at once
// would fail again in a busy loop while the connections that hold them finish.
constexpr auto accept_pause = std::chrono::milliseconds(100);
// Applies to each request: a larger body makes the read fail, and serve then closes the connection
// without an answer.
constexpr std::size_t request_body_limit = 64 * 1024;
constexpr const char* server_name = "tgate";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Clients do not always percent-encode what they send (a raw backslash, UTF-8 bytes, a
// stray "%"); encode those bytes so the target parses as the client meant it.
std::string normalized_target(std::string_view target) {
  // "%" is missing here because it may stay only in front of two hex digits. "/a b#%zz" becomes
  // "/a%20b%23%25zz", while "/a%20b" passes unchanged, so nothing is encoded twice.
  static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/?";
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       allowed.find(c) != std::string_view::npos;
    const bool escape = c == '%' && i + 2 < target.size() &&
                        is_hex(target[i + 1]) && is_hex(target[i + 2]);
    // The cast through unsigned char keeps byte 0xE5 at "%E5"; a negative char would widen to
    // eight hex digits.
    if (plain || escape) out += c;
    else out += fmt::format("%{:02X}", static_cast<unsigned int>(static_cast<unsigned char>(c)));
  }
  return out;
}

std::optional<boost::urls::url> parsed_target(std::string_view target) {
  const std::string normalized = normalized_target(target);
  auto url = boost::urls::parse_origin_form(normalized);
  if (!url) return std::nullopt;
  // The parse result is a view into normalized, so it is copied into a url that owns its text
  // before that local string is destroyed.
  return boost::urls::url(*url);
}

bool out_of_resources(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == boost::system::errc::too_many_files_open_in_system ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory;
}


}  // namespace

std::string request_path(std::string_view target) {
  auto url = parsed_target(target);
  // The query is not part of the path: "/a%62?x=1" gives "/ab". A target that does not parse comes
  // back whole and undecoded, query included.
  return url ? std::string(url->path()) : std::string(target);
}

std::optional<std::string> Request::param(std::string_view key) const {
  auto url = parsed_target(message.target());
  if (!url) return std::nullopt;
  // A key without "=" still counts as present and gives an empty string; nothing is returned only
  // when the key is absent or the target does not parse.
  for (auto param : url->params(boost::urls::encoding_opts(true)))
    if (param.key == key) return std::string(param.value);
  return std::nullopt;
}

std::optional<std::string> Request::header(http::field name) const {
  auto it = message.find(name);
  if (it == message.end()) return std::nullopt;
  return std::string(it->value());
}

asio::awaitable<void> BodyWriter::write(const void* data, std::size_t size) {
  // Timed per write only: the waits for Telegram between writes may take longer.
  stream_.expires_after(send_timeout_);
  // The bytes are not copied, so the caller must keep data alive until this completes.
  co_await asio::async_write(stream_, asio::buffer(data, size), use_awaitable);
  stream_.expires_never();
}

Reply text_reply(http::status status, std::string body, std::string_view content_type) {
  Reply reply;
  reply.message.result(status);
  reply.message.set(http::field::content_type, content_type);
  reply.message.body() = std::move(body);
  return reply;
}

Reply json_reply(http::status status, std::string body) {
  return text_reply(status, std::move(body), "application/json; charset=utf-8");
}

Reply error_reply(http::status status, std::string_view message) {
  boost::json::object body;
  body["error"] = message;
  return json_reply(status, boost::json::serialize(body));
}

HttpServer::HttpServer(asio::any_io_executor executor, std::vector<Route> routes,
                       std::chrono::steady_clock::duration idle_timeout)
    : acceptor_(executor), routes_(std::move(routes)), idle_timeout_(idle_timeout) {}

void HttpServer::listen(std::int64_t port) {
  // Checked before the narrowing cast below, which would turn 65536 into 0 and so bind a port the
  // system picks.
  if (port < 0 || port > 65535)
    throw boost::system::system_error(asio::error::invalid_argument, "port " + std::to_string(port));
  tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<std::uint16_t>(port));
  acceptor_.open(endpoint.protocol());
  // Has to be set before bind; it lets a restarted server take the port while old connections are
  // still in TIME_WAIT.
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

// Asks the socket, so after listen(0) this is the port the system chose.
std::uint16_t HttpServer::port() const { return acceptor_.local_endpoint().port(); }

asio::awaitable<void> HttpServer::run() {
  bool last_accept_failed = false;
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(use_awaitable));
    // A cancelled or closed acceptor ends the loop; other errors are retried.
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      // One line per run of failures: they repeat until descriptors are free again.
      if (!last_accept_failed) spdlog::warn("HTTP accept failed: {}", error.message());
      last_accept_failed = true;
      if (out_of_resources(error)) {
        asio::steady_timer pause(acceptor_.get_executor(), accept_pause);
        co_await pause.async_wait(use_awaitable);
      }
      continue;
    }
    last_accept_failed = false;
    // Failing to turn off Nagle's delay costs only latency, so the connection is served
    // regardless.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<Reply> HttpServer::dispatch(const Request& request) {
  const auto method = request.message.method();
  const std::string path = request_path(request.message.target());
  for (const auto& route : routes_) {
    // The path is compared before the method, so a POST to an unknown path gets 404, not 405. The
    // first route with an equal path decides.
    if (route.path != path) continue;
    if (method != http::verb::get && method != http::verb::head) {
      Reply reply = text_reply(http::status::method_not_allowed, "405: Method Not Allowed");
      reply.message.set(http::field::allow, "GET, HEAD");
      co_return reply;
    }
    try {
      // The co_await must stay inside the try: a handler's exception surfaces here, and returning
      // its awaitable unawaited would let it escape. A failure while the body is streamed comes
      // later and ends up in serve.
      co_return co_await route.handler(request);
    } catch (const std::exception& failure) {
      spdlog::error("Error handling request {} {}: {}", std::string(request.message.method_string()), path,
                    failure.what());
    }
    co_return text_reply(http::status::internal_server_error, "500 Internal Server Error");
  }
  co_return text_reply(http::status::not_found, "404: Not Found");
}

asio::awaitable<void> HttpServer::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Lives as long as the connection, because a read may take in the start of the next pipelined
  // request, which the next round needs.
  beast::flat_buffer buffer;
  try {
    for (;;) {
      // A parser handles one message, so each request gets its own.
      http::request_parser<http::string_body> parser;
      parser.body_limit(request_body_limit);
      stream.expires_after(idle_timeout_);
      co_await http::async_read(stream, buffer, parser, use_awaitable);
      // Without this, a handler slower than the idle timeout would find the connection timed out
      // when it answers.
      stream.expires_never();

      Request request{parser.release()};
      const bool head_only = request.message.method() == http::verb::head;
      Reply reply = co_await dispatch(request);

      auto& message = reply.message;
      message.version(request.message.version());
      message.keep_alive(request.message.keep_alive());
      message.set(http::field::server, server_name);
      // A streamed body is not in the message, so its length is declared by hand, and the stream
      // must write exactly that many bytes or the client misreads where the next answer begins.
      // Otherwise the length comes from the body, for HEAD too, where the body itself is not sent.
      if (reply.stream) message.content_length(reply.stream_length);
      else message.prepare_payload();

      http::response_serializer<http::string_body> serializer(message);
      stream.expires_after(idle_timeout_);
      if (head_only || reply.stream) {
        co_await http::async_write_header(stream, serializer, use_awaitable);
        // From here write sets a deadline for each piece, so pauses between pieces do not count.
        stream.expires_never();
        if (!head_only) {
          BodyWriter writer(stream, idle_timeout_);
          // The headers are already out, so a failure in here can no longer become an error
          // answer; it leaves the loop and closes the connection, and the client sees a body
          // shorter than announced.
          co_await reply.stream(writer);
        }
      } else {
        co_await http::async_write(stream, serializer, use_awaitable);
      }
      if (!message.keep_alive()) break;
    }
  } catch (const boost::system::system_error&) {
    // The client went away or sent something unreadable: nothing to answer.
  } catch (const std::exception& failure) {
    spdlog::error("HTTP connection failed: {}", failure.what());
  }
  beast::error_code ignored;
  // Tells the client that no more is coming; after a broken connection this fails, which no longer
  // matters.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace app
