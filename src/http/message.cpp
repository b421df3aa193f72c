/*
 * Reads query parameters and header fields out of a request, builds text and JSON replies, and
 * sends body bytes from memory or straight from a file descriptor. Lookups parse the target anew
 * on each call and return copies, with nothing or an empty list when it does not parse. Both ways
 * of sending add to one running byte count, limit how long a stalled client may hold them, and
 * report failure by throwing.
 */
#include "http/message.hpp"

#include "http/target.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <ctime>

#include <sys/sendfile.h>

#include <cerrno>

namespace http {

namespace {

// The first match wins: "a=1&a=2" gives "1" for "a". Percent escapes are decoded either way, but
// "x+y" reads as "x y" only when plus_is_blank is set. A key without a value gives an empty
// string, not nothing.
std::optional<std::string> first_param(std::string_view target, std::string_view key, bool plus_is_blank) {
  auto url = parsed_target(target);
  if (!url) return std::nullopt;
  for (auto param : url->params(boost::urls::encoding_opts(plus_is_blank)))
    if (param.key == key) return std::string(param.value);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Request::param(std::string_view key) const {
  return first_param(message.target(), key, true);
}

std::optional<std::string> Request::param_as_written(std::string_view key) const {
  return first_param(message.target(), key, false);
}

std::vector<std::string> Request::params(std::string_view key) const {
  std::vector<std::string> values;
  auto url = parsed_target(message.target());
  if (!url) return values;
  for (auto param : url->params(boost::urls::encoding_opts(true)))
    if (param.key == key) values.emplace_back(param.value);
  return values;
}

std::optional<std::string> Request::header(field name) const {
  auto it = message.find(name);
  if (it == message.end()) return std::nullopt;
  return std::string(it->value());
}

async::awaitable<void> BodyWriter::write(const void* data, std::size_t size) {
  // Timed per write only: the waits for Telegram between writes may take longer.
  stream_.expires_after(send_timeout_);
  co_await asio::async_write(stream_, asio::buffer(data, size), async::use_awaitable);
  // Without this, the deadline set for the write would keep running after it.
  stream_.expires_never();
  written_ += size;
}

// Returns the bytes sent, fewer than count when the file ends early. The descriptor's own position
// is neither used nor moved, as each call passes an explicit offset.
async::awaitable<std::size_t> BodyWriter::send_file(int descriptor, std::int64_t offset, std::size_t count) {
  using namespace asio::experimental::awaitable_operators;
  auto& socket = stream_.socket();
  // Otherwise a full socket would block the thread inside sendfile instead of giving EAGAIN.
  if (!socket.native_non_blocking()) socket.native_non_blocking(true);
  std::size_t sent = 0;
  while (sent < count) {
    // With offset 1000 and count 500, a first call that sends 200 is followed by one for 300 bytes
    // at 1200.
    auto at = static_cast<off_t>(offset) + static_cast<off_t>(sent);
    const auto done = ::sendfile(socket.native_handle(), descriptor, &at, count - sent);
    if (done > 0) {
      sent += static_cast<std::size_t>(done);
      written_ += static_cast<std::uint64_t>(done);
      continue;
    }
    if (done == 0) break;  // the file ends here
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      throw boost::system::system_error(errno, boost::system::system_category(), "sendfile");
    // The socket is full: wait for room, as long as a write may take.
    async::steady_timer timeout(socket.get_executor(), send_timeout_);
    // A socket error arrives as a value, so it ends the wait at once; thrown, it would leave ||
    // waiting for the timer.
    const auto woken =
        co_await (socket.async_wait(asio::socket_base::wait_write, async::as_result) || timeout.async_wait());
    if (woken.index() == 1) {
      stream_.close();
      throw boost::system::system_error(boost::beast::error::timeout);
    }
    if (auto [error] = std::get<0>(woken); error) throw boost::system::system_error(error);
  }
  co_return sent;
}

Reply text_reply(status code, std::string body, std::string_view content_type) {
  Reply reply;
  reply.message.result(code);
  reply.message.set(field::content_type, content_type);
  reply.message.body() = std::move(body);
  return reply;
}

Reply json_reply(status code, std::string body) {
  return text_reply(code, std::move(body), "application/json; charset=utf-8");
}

Reply internal_error_reply() { return text_reply(status::internal_server_error, "500 Internal Server Error"); }

// Serializing escapes quotes and control characters in the message, so it cannot break the JSON.
Reply error_reply(status code, std::string_view message) {
  boost::json::object body;
  body["error"] = message;
  return json_reply(code, boost::json::serialize(body));
}

std::string http_date(std::chrono::system_clock::time_point when) {
  // By hand rather than strftime, whose names follow the process's locale.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 and tm_mon from 0: the epoch gives "Thu, 01 Jan 1970 00:00:00 GMT".
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[utc.tm_wday], utc.tm_mday, months[utc.tm_mon],
                     utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace http
