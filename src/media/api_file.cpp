#include "media/api_file.hpp"

#include "api/failure.hpp"
#include "media/disk_space.hpp"
#include "media/file_stream.hpp"
#include "media/header_values.hpp"
#include "media/message_media.hpp"
#include "media/range.hpp"
#include "media/validators.hpp"
#include "metrics/metrics.hpp"
#include "telegram/chats.hpp"
#include "telegram/error.hpp"
#include "util/parse_int.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <functional>
#include <memory>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

namespace media {
namespace {

using api::Code;

constexpr std::size_t send_step = 1024 * 1024;
// When the media disk is full and nothing can be deleted to make room: try again this many
// seconds later, when other streams have ended and their copies can go.
constexpr std::int64_t full_disk_retry_after_s = 30;

struct FileQuery {
  std::string channel;
  std::int64_t id = 0;
};

// Reads the query; a message for the problem answer when it is not usable.
std::optional<std::string> read_query(const http::Request& request, FileQuery& query) {
  query.channel = request.param("channel").value_or("");
  if (query.channel.empty()) return "channel is missing or empty";
  const auto id = util::parse_int(request.param("id").value_or(""));
  if (!id || *id < 1 || *id > telegram::max_channel_message_id)
    return fmt::format("id must be a message id (a whole number from 1 to {})", telegram::max_channel_message_id);
  query.id = *id;
  return std::nullopt;
}

// A name for files Telegram gives none (photos, voice and video notes, stickers).
std::string file_name_of(const MediaFile& media, std::int64_t id) {
  if (!media.file_name.empty()) return media.file_name;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> extensions{{
      {"image/jpeg", ".jpg"},
      {"video/mp4", ".mp4"},
      {"audio/ogg", ".ogg"},
      {"audio/mpeg", ".mp3"},
      {"image/webp", ".webp"},
      {"video/webm", ".webm"},
      {"application/x-tgsticker", ".tgs"},
      {"image/png", ".png"},
  }};
  std::string_view extension;
  for (const auto& [type, ending] : extensions)
    if (media.mime_type == type) extension = ending;
  return fmt::format("{}_{}{}", media.kind, id, extension);
}

// The file, or the failure to answer with.
struct Found {
  std::optional<MediaFile> media;
  boost::json::object message;
  std::optional<api::Failure> failure;
};

async::awaitable<Found> find_media(telegram::Client& client, const FileQuery& query) {
  const auto doing = fmt::format("fetching message {} of channel {}", query.id, query.channel);
  std::int64_t chat_id = 0;
  try {
    chat_id = co_await telegram::resolve_channel(client, query.channel);
  } catch (...) {
    co_return Found{{}, {}, api::current_failure(api::Stage::resolving, doing)};
  }
  std::optional<boost::json::object> message;
  try {
    message = co_await telegram::get_message(client, chat_id, query.id);
  } catch (...) {
    co_return Found{{}, {}, api::current_failure(api::Stage::after_resolving, doing)};
  }
  if (!message)
    co_return Found{
        {},
        {},
        api::Failure{Code::message_not_found, fmt::format("channel {} has no message {}", query.channel, query.id)}};
  auto media = media_file_of(*message);
  if (!media) co_return Found{{}, {}, api::Failure{Code::no_media, fmt::format("message {} has no file", query.id)}};
  co_return Found{std::move(media), std::move(*message), std::nullopt};
}

// The failure of a download that failed before any byte was sent (call it inside a catch
// block); other failures go on up.
api::Failure download_failure(std::string_view doing) {
  try {
    throw;
  } catch (const DownloadError& error) {
    // The log line names the directory; a client is told no server path.
    if (error.cause == FailureCause::no_space)
      return {Code::no_space, "no space for the file on the media disk; try again later", full_disk_retry_after_s};
    return {Code::telegram_error, error.what()};
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) throw;
    return {Code::telegram_error, error.what()};
  } catch (...) {
    return api::current_failure(api::Stage::after_resolving, doing);
  }
}

// The body of a multipart/byteranges answer: before each part its boundary and headers,
// after the last the closing boundary.
struct Multipart {
  std::string content_type;
  std::vector<std::string> heads;
  std::string tail;
  std::uint64_t length = 0;
};

std::string random_boundary() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("tgate-{:016x}{:016x}", generator(), generator());
}

Multipart multipart_of(const std::vector<ByteRange>& parts, std::string_view type, std::int64_t size) {
  const auto boundary = random_boundary();
  Multipart body{"multipart/byteranges; boundary=" + boundary, {}, fmt::format("\r\n--{}--\r\n", boundary), 0};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    body.heads.push_back(fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n",
                                     i == 0 ? "" : "\r\n", boundary, type, parts[i].start, parts[i].end - 1, size));
    body.length += body.heads.back().size() + static_cast<std::uint64_t>(parts[i].end - parts[i].start);
  }
  body.length += body.tail.size();
  return body;
}

// "0-99,200-299": the parts as a log line names them.
std::string ranges_text(const std::vector<ByteRange>& parts) {
  std::string text;
  for (const auto& part : parts) text += fmt::format("{}{}-{}", text.empty() ? "" : ",", part.start, part.end - 1);
  return text;
}

// What a streamed answer needs once its headers are out.
struct Body {
  Store* store;
  telegram::Client* client;
  telegram::FileState file;
  std::vector<ByteRange> parts;
  std::shared_ptr<FileStream> first;  // the first part's stream, already waited on (none for HEAD)
  std::optional<Multipart> multipart;
};

// One part after the other, each read by its own stream of the shared download.
async::awaitable<void> send_body(std::shared_ptr<Body> body, http::BodyWriter& writer) {
  const metrics::ActiveVideoStream active("/api/v1/file");
  for (std::size_t i = 0; i < body->parts.size(); ++i) {
    if (body->multipart) co_await writer.write(body->multipart->heads[i].data(), body->multipart->heads[i].size());
    auto stream = i == 0 && body->first ? std::move(body->first)
                                        : std::make_shared<FileStream>(*body->store, *body->client, body->file,
                                                                       body->parts[i].start, body->parts[i].end);
    // (Not `while (co_await ...) {}`: GCC 12 compiles that loop alone in a coroutine to a trap.)
    for (;;) {
      const auto sent = co_await stream->send(writer, send_step);
      if (sent == 0) break;
    }
  }
  if (body->multipart) co_await writer.write(body->multipart->tail.data(), body->multipart->tail.size());
}

}  // namespace

// GCC 12 takes the coroutine frames Asio allocates and frees with its own operators for a
// mismatch here (a false positive of -Wmismatched-new-delete on coroutines).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
async::awaitable<http::Reply> api_file(const http::Request& request, const signin::State& state, Store& store) {
  FileQuery query;
  if (auto problem = read_query(request, query)) co_return api::problem({Code::bad_request, *problem});
  if (!state.clientStatic) co_return api::not_signed_in();
  auto& client = *state.clientStatic;

  auto found = co_await find_media(client, query);
  if (found.failure) co_return api::problem(*found.failure);
  const auto& media = *found.media;
  const auto size = media.file.size;

  const auto validators = validators_of(media.file, found.message);
  if (not_modified(request, validators)) co_return not_modified_reply(validators);

  // Only GET has ranges; a HEAD describes the whole file.
  const bool head = request.message.method() == http::verb::head;
  const auto range_value = request.header(http::field::range);
  RangeRequest ranges;
  if (!head && range_value && range_applies(request, validators)) ranges = read_ranges(*range_value, size);
  if (ranges.answer == RangeRequest::Answer::unsatisfiable) {
    auto reply = api::problem({Code::range_not_satisfiable,
                               fmt::format("no range of \"{}\" lies within the file's {} bytes", *range_value, size)});
    reply.message.set(http::field::content_range, fmt::format("bytes */{}", size));
    co_return reply;
  }
  if (ranges.answer == RangeRequest::Answer::whole) ranges.parts = {ByteRange{0, size}};

  const auto type = file_type(media.mime_type);
  http::Reply reply;
  reply.message.result(ranges.answer == RangeRequest::Answer::parts ? http::status::partial_content : http::status::ok);
  reply.message.set(http::field::accept_ranges, "bytes");
  reply.message.set(http::field::content_disposition,
                    content_disposition(file_name_of(media, query.id), type.disposition));
  set_validators(reply, validators);

  auto body = std::make_shared<Body>(Body{&store, &client, media.file, ranges.parts, nullptr, std::nullopt});
  if (ranges.parts.size() > 1) {
    body->multipart = multipart_of(ranges.parts, type.content_type, size);
    reply.message.set(http::field::content_type, body->multipart->content_type);
    reply.stream_length = body->multipart->length;
  } else {
    const auto& part = ranges.parts.front();
    reply.message.set(http::field::content_type, type.content_type);
    if (ranges.answer == RangeRequest::Answer::parts)
      reply.message.set(http::field::content_range, fmt::format("bytes {}-{}/{}", part.start, part.end - 1, size));
    reply.stream_length = static_cast<std::uint64_t>(part.end - part.start);
  }
  // The server never starts the body of a HEAD answer: nothing is downloaded.
  reply.stream = std::bind_front(send_body, body);
  if (head) co_return reply;

  // The first bytes are waited for before any header goes out, so that a failure is
  // answered with its status instead of a body that ends short.
  const auto& first = ranges.parts.front();
  body->first = std::make_shared<FileStream>(store, client, media.file, first.start, first.end);
  std::optional<api::Failure> failure;
  try {
    co_await body->first->wait_first_bytes();
  } catch (...) {
    failure = download_failure(fmt::format("the download of message {}'s file", query.id));
  }
  if (failure) {
    spdlog::warn("File of message {} of channel {} not sent: {}", query.id, query.channel, failure->message);
    co_return api::problem(*failure);
  }
  spdlog::info("Sending bytes {} of the file of message {} of channel {} ({} bytes)", ranges_text(ranges.parts),
               query.id, query.channel, size);
  co_return reply;
}
#pragma GCC diagnostic pop

}  // namespace media
