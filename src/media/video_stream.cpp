#include "media/video_stream.hpp"

#include "console/status.hpp"
#include "media/delivery.hpp"
#include "media/find_media.hpp"
#include "media/header_values.hpp"
#include "media/message_media.hpp"
#include "media/message_query.hpp"
#include "metrics/metrics.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <memory>

namespace media {
namespace {

constexpr const char* absent_channel = "(none)";
constexpr const char* no_video = "No video found";
constexpr const char* full_disk = "No space for the video on the media disk; try again later";

std::string file_name_of(const Video& video, std::int64_t id) {
  return video.file_name.empty() ? fmt::format("video_{}.mp4", id) : video.file_name;
}

// /video answers every failure but a missing video and a full disk with the
// internal-error answer; the log says which it was.
http::Reply failure_reply(const api::Failure& failure) {
  if (failure.code == api::Code::no_space) {
    auto reply = http::text_reply(http::status::service_unavailable, full_disk);
    reply.message.set(http::field::retry_after, std::to_string(failure.retry_after));
    return reply;
  }
  return http::internal_error_reply();
}

}  // namespace

async::awaitable<void> stream_video(std::shared_ptr<FileStream> stream, std::int64_t start, std::int64_t end,
                                    http::BodyWriter& writer) {
  const metrics::ActiveVideoStream active("/video");
  console::print_line(fmt::format("{} {}", start, end));
  console::print_line(std::to_string(end - start));
  co_await send_stream(*stream, writer);
}

async::awaitable<http::Reply> video_stream(const http::Request& request, const signin::State& state, Store& store) {
  // The client's mistakes are not caught here: the server answers with its internal-error
  // reply and logs them as refusals.
  const auto [id, channel] = read_message_query(request);
  if (!id) throw http::ClientError("id is missing or not an integer");
  spdlog::info("Fetching message {} from channel {}.", *id, channel.value_or(absent_channel));
  if (!channel) throw http::ClientError("no channel given (channelUsername is missing)");

  auto& client = state.signed_in_client();
  const auto found = co_await find_media(client, *channel, *id);
  if (found.failure && found.failure->code != api::Code::message_not_found) {
    // A flood wait was warned about where it was met; the name's failures are the client's.
    if (found.failure->code != api::Code::flood_wait)
      spdlog::warn("Message {} of channel {} not fetched: {}", *id, *channel, found.failure->message);
    co_return failure_reply(*found.failure);
  }
  const auto video = found.failure ? std::nullopt : video_of(found.message);
  if (!video) {
    spdlog::warn("No video found.");
    co_return http::text_reply(http::status::not_found, no_video);
  }

  const auto validators = validators_of(video->file, found.message);
  const auto size = video->file.size;
  const auto plan = plan_delivery(request, validators, size, RangeDialect::video);
  http::Reply reply;
  switch (plan.answer) {
    case Plan::Answer::not_modified:
      co_return not_modified_reply(validators);
    case Plan::Answer::unsatisfiable:
      reply = http::text_reply(http::status::range_not_satisfiable, "Range Not Satisfiable");
      reply.message.set(http::field::content_range, fmt::format("bytes */{}", size));
      co_return reply;
    case Plan::Answer::parts:
      spdlog::info("Range requested: {}, adjusting to start: {}, end: {}.", *plan.range, plan.parts.front().start,
                   plan.parts.front().end);
      reply.message.result(http::status::partial_content);
      reply.message.set(http::field::content_range, content_range(plan.parts.front(), size));
      break;
    case Plan::Answer::whole:
      spdlog::info("Streaming full video, size: {} bytes.", size);
      reply.message.result(http::status::ok);
      break;
  }
  const auto range = plan.parts.front();
  reply.message.set(http::field::accept_ranges, "bytes");
  set_validators(reply, validators);
  // The first bytes are waited for before any header goes out: a full media disk then
  // answers 503, any other failure the internal-error answer, rather than a success whose
  // body never comes. A failure after the first byte ends the body short.
  std::shared_ptr<FileStream> stream;
  if (request.message.method() == http::verb::head) {
    stream = std::make_shared<FileStream>(store, client, video->file, range.start, range.end);
  } else {
    auto first = co_await first_bytes(store, client, video->file, range, fmt::format("Video of message {}", *id));
    if (first.failure) co_return failure_reply(*first.failure);
    stream = std::move(first.stream);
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
