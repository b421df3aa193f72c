#include "media/delivery.hpp"

#include "async/cancellation.hpp"
#include "media/disk_space.hpp"
#include "util/warn_limited.hpp"

#include <fmt/format.h>

#include <exception>
#include <random>
#include <stdexcept>

namespace media {
namespace {

// Bytes passed on per step: small enough that the download soon learns where the reader
// is, large enough that a step costs little.
constexpr std::size_t send_step = 1024 * 1024;

Plan whole_file(std::int64_t size) { return {Plan::Answer::whole, {ByteRange{0, size}}, std::nullopt}; }

Plan video_plan(const std::string& value, std::int64_t size) {
  ByteRange range{};
  try {
    range = parse_range(value, size);
  } catch (const std::invalid_argument& error) {
    // A suffix, several ranges or another unit: the client's mistake.
    throw http::ClientError(error.what());
  }
  if (!satisfiable(range, size)) return {Plan::Answer::unsatisfiable, {}, value};
  return {Plan::Answer::parts, {range}, value};
}

Plan rfc9110_plan(const std::string& value, std::int64_t size) {
  auto read = read_ranges(value, size);
  switch (read.answer) {
    case RangeRequest::Answer::whole:
      return whole_file(size);
    case RangeRequest::Answer::unsatisfiable:
      return {Plan::Answer::unsatisfiable, {}, value};
    case RangeRequest::Answer::parts:
      break;
  }
  return {Plan::Answer::parts, std::move(read.parts), value};
}

// The failure a TDLib call met inside the download, as the routes answer it; a failure of
// no kind they know is Telegram's, with its text.
api::Failure telegram_failure(const std::exception_ptr& origin, std::string_view what, const std::string& text) {
  try {
    try {
      std::rethrow_exception(origin);
    } catch (...) {
      return api::current_failure(api::Stage::after_resolving, what);
    }
  } catch (const std::exception&) {
    return {api::Code::telegram_error, text};
  }
}

// The failure of a download that failed before any byte was sent (call it inside a catch
// block); `log_text` gets the whole story for the log line. Cancellation goes on up.
api::Failure download_failure(std::string_view what, std::string& log_text) {
  try {
    throw;
  } catch (const DownloadError& error) {
    log_text = error.what();
    // The log line names the directory; a client is told no server path.
    if (error.cause == FailureCause::no_space)
      return {api::Code::no_space, "no space for the file on the media disk; try again later", full_disk_retry_after_s};
    if (error.origin) return telegram_failure(error.origin, what, error.what());
    return {api::Code::telegram_error, error.what()};
  } catch (const boost::system::system_error& error) {
    if (async::is_cancellation(error)) throw;
    log_text = error.what();
    return {api::Code::telegram_error, error.what()};
  } catch (const std::exception& error) {
    log_text = error.what();
    return telegram_failure(std::current_exception(), what, error.what());
  }
}

std::string random_boundary() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("tgate-{:016x}{:016x}", generator(), generator());
}

}  // namespace

Plan plan_delivery(const http::Request& request, const Validators& validators, std::int64_t size,
                   RangeDialect dialect) {
  if (not_modified(request, validators)) return {Plan::Answer::not_modified, {}, std::nullopt};
  const auto value = request.header(http::field::range);
  const bool head_without_ranges = dialect == RangeDialect::rfc9110 && request.message.method() == http::verb::head;
  if (!value || value->empty() || head_without_ranges || !range_applies(request, validators)) return whole_file(size);
  return dialect == RangeDialect::video ? video_plan(*value, size) : rfc9110_plan(*value, size);
}

async::awaitable<FirstBytes> first_bytes(Store& store, telegram::Client& client, const telegram::FileState& file,
                                         ByteRange part, std::string_view what) {
  auto stream = std::make_shared<FileStream>(store, client, file, part.start, part.end);
  std::optional<api::Failure> failure;
  std::string log_text;
  try {
    co_await stream->wait_first_bytes();
  } catch (...) {
    failure = download_failure(what, log_text);
  }
  if (!failure) co_return FirstBytes{std::move(stream), std::nullopt};
  util::warn_limited("media not sent", fmt::format("{} not sent: {}", what, log_text));
  co_return FirstBytes{nullptr, std::move(failure)};
}

async::awaitable<void> send_stream(FileStream& stream, http::BodyWriter& writer) {
  // (Not `while (co_await ...) {}`: GCC 12 compiles that loop alone in a coroutine to a trap.)
  for (;;) {
    const auto sent = co_await stream.send(writer, send_step);
    if (sent == 0) break;
  }
}

Multipart multipart_of(const std::vector<ByteRange>& parts, std::string_view type, std::int64_t size) {
  const auto boundary = random_boundary();
  Multipart body{"multipart/byteranges; boundary=" + boundary, {}, fmt::format("\r\n--{}--\r\n", boundary), 0};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    body.heads.push_back(fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                                     boundary, type, content_range(parts[i], size)));
    body.length += body.heads.back().size() + static_cast<std::uint64_t>(parts[i].end - parts[i].start);
  }
  body.length += body.tail.size();
  return body;
}

std::string ranges_text(const std::vector<ByteRange>& parts) {
  std::string text;
  for (const auto& part : parts) text += fmt::format("{}{}-{}", text.empty() ? "" : ",", part.start, part.end - 1);
  return text;
}

std::string content_range(const ByteRange& part, std::int64_t size) {
  return fmt::format("bytes {}-{}/{}", part.start, part.end - 1, size);
}

}  // namespace media
