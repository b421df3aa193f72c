#pragma once
// What a request handler sees and gives back. Knows HTTP, nothing of Telegram.

#include "async/asio.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

using namespace boost::beast::http;

// One HTTP request as a handler sees it.
struct Request {
  request<string_body> message;
  // The client's IP address, for log lines: the socket's peer, or behind a trusted proxy
  // the client that proxy names (see client_address.hpp).
  std::string peer;

  // The first value of a query parameter, percent-decoded ("+" reads as a blank).
  std::optional<std::string> param(std::string_view key) const;
  // Every value of a query parameter given more than once, in order.
  std::vector<std::string> params(std::string_view key) const;
  // A request header; nothing when absent.
  std::optional<std::string> header(field name) const;
};

// Writes the bytes of a streamed body straight to the connection.
class BodyWriter {
 public:
  BodyWriter(boost::beast::tcp_stream& stream, std::chrono::steady_clock::duration send_timeout)
      : stream_(stream), send_timeout_(send_timeout) {}
  // Completes when the bytes are handed to the socket; throws when the client has gone or
  // has taken none of them for send_timeout.
  async::awaitable<void> write(const void* data, std::size_t size);
  // Bytes handed to the socket so far.
  std::uint64_t written() const { return written_; }
  // Hands `count` bytes of an open file from `offset` on to the socket without copying
  // them through tgate (sendfile). Gives the bytes sent, fewer only when the file ends
  // first; throws like write.
  async::awaitable<std::size_t> send_file(int descriptor, std::int64_t offset, std::size_t count);

 private:
  boost::beast::tcp_stream& stream_;
  std::chrono::steady_clock::duration send_timeout_;
  std::uint64_t written_ = 0;
};

// A handler's answer: status, headers and either a body in memory or a streamed body of
// known length. The server sends headers only for HEAD and never starts the stream then.
struct Reply {
  response<string_body> message;
  std::uint64_t stream_length = 0;
  std::function<async::awaitable<void>(BodyWriter&)> stream;
};

Reply text_reply(status code, std::string body, std::string_view content_type = "text/plain; charset=utf-8");
Reply json_reply(status code, std::string body);
// {"error": message}
Reply error_reply(status code, std::string_view message);
// An HTTP date (RFC 9110's IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point when);

using Handler = std::function<async::awaitable<Reply>(const Request&)>;

struct Route {
  std::string path;
  Handler handler;
};

}  // namespace http
