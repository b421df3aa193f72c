#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

namespace http = boost::beast::http;

// The decoded path of a request target, which routes are matched on.
std::string request_path(std::string_view target);

// One HTTP request as a handler sees it.
struct Request {
  http::request<http::string_body> message;

  // The first value of a query parameter, percent-decoded ("+" reads as a blank).
  std::optional<std::string> param(std::string_view key) const;
  // A request header; nothing when absent.
  std::optional<std::string> header(http::field name) const;
};

// Writes the bytes of a streamed body straight to the connection.
class BodyWriter {
 public:
  BodyWriter(boost::beast::tcp_stream& stream, std::chrono::steady_clock::duration send_timeout)
      : stream_(stream), send_timeout_(send_timeout) {}
  // Completes when the bytes are handed to the socket; throws when the client has gone or
  // has taken none of them for send_timeout.
  boost::asio::awaitable<void> write(const void* data, std::size_t size);

 private:
  boost::beast::tcp_stream& stream_;
  std::chrono::steady_clock::duration send_timeout_;
};

// A handler's answer: status, headers and either a body in memory or a streamed body of
// known length. The server sends headers only for HEAD and never starts the stream then.
struct Reply {
  http::response<http::string_body> message;
  std::uint64_t stream_length = 0;
  std::function<boost::asio::awaitable<void>(BodyWriter&)> stream;
};

Reply text_reply(http::status status, std::string body, std::string_view content_type = "text/plain; charset=utf-8");
Reply json_reply(http::status status, std::string body);
// {"error": message}
Reply error_reply(http::status status, std::string_view message);

using Handler = std::function<boost::asio::awaitable<Reply>(const Request&)>;

struct Route {
  std::string path;
  Handler handler;
};

// The HTTP/1.1 server: routes GET (and HEAD) requests by exact path. Unknown paths
// answer 404, other methods 405; a handler failure nothing caught answers 500.
class HttpServer {
 public:
  // A connection that has not sent its next complete request within idle_timeout, or
  // that takes nothing of an answer for that long, is closed, so idle, trickling or
  // stalled clients cannot hold connections (and downloads) for ever.
  HttpServer(boost::asio::any_io_executor executor, std::vector<Route> routes,
             std::chrono::steady_clock::duration idle_timeout);

  // Binds and listens on 0.0.0.0:port; throws boost::system::system_error on failure.
  void listen(std::int64_t port);
  std::uint16_t port() const;
  // Accepts connections until the process ends.
  boost::asio::awaitable<void> run();

 private:
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<Reply> dispatch(const Request& request);

  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<Route> routes_;
  std::chrono::steady_clock::duration idle_timeout_;
};

}  // namespace app
