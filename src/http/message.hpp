#pragma once
// What a request handler sees and gives back. Knows HTTP, nothing of Telegram.

#include "async/asio.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Beast's HTTP vocabulary, under tgate's own http:: names (named one by one, so that a
// header including this one does not pull all of Beast into every file).
using boost::beast::http::buffer_body;
using boost::beast::http::empty_body;
using boost::beast::http::field;
using boost::beast::http::fields;
using boost::beast::http::obsolete_reason;
using boost::beast::http::request;
using boost::beast::http::response;
using boost::beast::http::status;
using boost::beast::http::string_body;
using boost::beast::http::token_list;
using boost::beast::http::verb;

// One HTTP request as a handler sees it.
struct Request {
  request<string_body> message;
  // The client's IP address, for log lines: the socket's peer, or behind a trusted proxy
  // the client that proxy names (see client_address.hpp).
  std::string peer;

  // The first value of a query parameter, percent-decoded ("+" reads as a blank).
  std::optional<std::string> param(std::string_view key) const;
  // The same, with "+" kept as written (only %20 is a blank).
  std::optional<std::string> param_as_written(std::string_view key) const;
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
  // The connection ends after this answer, whatever the client asked for.
  bool close_connection = false;
};

Reply text_reply(status code, std::string body, std::string_view content_type = "text/plain; charset=utf-8");
Reply json_reply(status code, std::string body);
// The server's internal-error answer: 500 with the text "500 Internal Server Error".
Reply internal_error_reply();
// {"error": message}
Reply error_reply(status code, std::string_view message);
// An HTTP date (RFC 9110's IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point when);

using Handler = std::function<async::awaitable<Reply>(const Request&)>;

// A request a handler cannot serve because of what the client sent (a parameter or header
// that does not parse) where the route's contract is the internal-error answer: the
// server answers it so, and logs it as a refusal (a WARNING, rate-limited), not as a fault.
struct ClientError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Who a route answers, when an access token is set (without one every route is open).
enum class Access {
  token,                 // requests that carry the token
  token_or_signed_link,  // also a valid signed link (guard/signed_link.hpp): media routes
  open,                  // anyone: nothing secret
};

// The value of a route template's parameter segment (the request path's last segment).
std::string path_parameter(const Request& request);

struct Route {
  Route(std::string path, Handler handler, Access access = Access::token, bool sandboxed = false,
        std::function<Reply()> internal_error = {})
      : path(std::move(path)),
        handler(std::move(handler)),
        access(access),
        sandboxed(sandboxed),
        internal_error(std::move(internal_error)) {}

  // The path, or a template whose last segment is a parameter: "/api/v1/index/channels/{name}"
  // matches any one non-empty segment there (path_parameter reads it).
  std::string path;
  Handler handler;
  Access access = Access::token;
  // The methods it answers (HEAD with GET); any other is answered 405 with Allow.
  std::vector<verb> methods{verb::get, verb::head};
  // Answers that may carry a post's content: a browser that opens one directly treats it
  // as a sandboxed document, which runs no script and has no origin of its own. Every
  // answer of the route carries it, its failures too.
  bool sandboxed = false;
  // The route's answer to a failure its handler does not handle itself; none: the
  // server's internal-error answer (text, 500).
  std::function<Reply()> internal_error;
};

}  // namespace http
