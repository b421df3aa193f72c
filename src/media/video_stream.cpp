#include "media/video_stream.hpp"

#include "console/status.hpp"
#include "media/disk_space.hpp"
#include "media/fetch_message.hpp"
#include "media/file_stream.hpp"
#include "media/header_values.hpp"
#include "media/message_media.hpp"
#include "media/message_query.hpp"
#include "media/range.hpp"
#include "media/validators.hpp"
#include "metrics/metrics.hpp"
#include "telegram/error.hpp"
#include "util/warn_limited.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <stdexcept>

namespace media {
namespace {

constexpr const char* absent_channel = "(none)";
constexpr const char* no_video = "No video found";
constexpr std::size_t send_step = 1024 * 1024;
// When the media disk is full and nothing can be deleted to make room: a player may try
// again this many seconds later, when other streams have ended and their copies can go.
constexpr int full_disk_retry_after_seconds = 30;
constexpr const char* full_disk = "No space for the video on the media disk; try again later";

std::string file_name_of(const Video& video, std::int64_t id) {
  return video.file_name.empty() ? fmt::format("video_{}.mp4", id) : video.file_name;
}

}  // namespace

async::awaitable<void> stream_video(std::shared_ptr<FileStream> stream, std::int64_t start, std::int64_t end,
                                    http::BodyWriter& writer) {
  const metrics::ActiveVideoStream active("/video");
  console::print_line(fmt::format("{} {}", start, end));
  console::print_line(std::to_string(end - start));
  // The bytes go from TDLib's copy to the connection without passing through tgate's
  // memory, at most a step at a time so that the download learns where the reader is.
  // Leaving early (the player has gone, the download failed) ends the read, which
  // cancels the download when nobody else reads the file.
  while (co_await stream->send(writer, send_step) > 0) {
  }
}

async::awaitable<http::Reply> video_stream(const http::Request& request, const signin::State& state, Store& store) {
  const auto [id, channel] = read_message_query(request);
  // Not caught here: the server answers with its internal-error reply.
  if (!id) throw http::ClientError("id is missing or not an integer");
  spdlog::info("Fetching message {} from channel {}.", *id, channel.value_or(absent_channel));

  auto& client = state.signed_in_client();
  std::optional<boost::json::object> message;
  try {
    message = co_await fetch_message(client, channel, *id);
  } catch (const telegram::TdError& error) {
    // Telegram's flood control, warned about where it was met: the route's failure answer,
    // but no fault of tgate's to log as an error.
    if (error.kind != telegram::ErrorKind::flood_wait) throw;
    co_return http::internal_error_reply();
  }
  const auto video = message ? video_of(*message) : std::nullopt;
  if (!video) {
    spdlog::warn("No video found.");
    co_return http::text_reply(http::status::not_found, no_video);
  }

  const auto validators = validators_of(video->file, *message);
  if (not_modified(request, validators)) co_return not_modified_reply(validators);

  const auto size = video->file.size;
  ByteRange range{0, size};
  http::Reply reply;
  const auto range_value = request.header(http::field::range);
  if (range_value && !range_value->empty() && range_applies(request, validators)) {
    try {
      range = parse_range(*range_value, size);
    } catch (const std::invalid_argument& error) {
      // A suffix, several ranges or another unit: the internal-error answer, as ever, but
      // the client's mistake, not a fault of tgate's.
      throw http::ClientError(error.what());
    }
    spdlog::info("Range requested: {}, adjusting to start: {}, end: {}.", *range_value, range.start, range.end);
    if (!satisfiable(range, size)) {
      reply = http::text_reply(http::status::range_not_satisfiable, "Range Not Satisfiable");
      reply.message.set(http::field::content_range, fmt::format("bytes */{}", size));
      co_return reply;
    }
    reply.message.result(http::status::partial_content);
    reply.message.set(http::field::content_range, fmt::format("bytes {}-{}/{}", range.start, range.end - 1, size));
  } else {
    spdlog::info("Streaming full video, size: {} bytes.", size);
    reply.message.result(http::status::ok);
  }
  reply.message.set(http::field::accept_ranges, "bytes");
  set_validators(reply, validators);
  // The first bytes are waited for before any header goes out: a full media disk then
  // answers 503, any other failure the internal-error answer, rather than a success whose
  // body never comes. A failure after the first byte ends the body short.
  auto stream = std::make_shared<FileStream>(store, client, video->file, range.start, range.end);
  if (request.message.method() != http::verb::head) {
    try {
      co_await stream->wait_first_bytes();
    } catch (const DownloadError& error) {
      util::warn_limited("video not sent", fmt::format("Video of message {} not sent: {}", *id, error.what()));
      if (error.cause != FailureCause::no_space) co_return http::internal_error_reply();
      auto unavailable = http::text_reply(http::status::service_unavailable, full_disk);
      unavailable.message.set(http::field::retry_after, std::to_string(full_disk_retry_after_seconds));
      co_return unavailable;
    }
  }
  reply.message.set(http::field::content_type, media_content_type(video->mime_type));
  reply.message.set(http::field::content_disposition, content_disposition(file_name_of(*video, *id)));
  reply.stream_length = static_cast<std::uint64_t>(range.end - range.start);
  // The body takes the stream over, so that its reader leaves when the body ends (or with
  // the answer, when no body is sent).
  reply.stream = [stream = std::move(stream), range](http::BodyWriter& writer) mutable {
    return stream_video(std::move(stream), range.start, range.end, writer);
  };
  co_return reply;
}

}  // namespace media
