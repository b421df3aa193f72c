#include "media/api_file.hpp"

#include "api/failure.hpp"
#include "media/delivery.hpp"
#include "media/file_stream.hpp"
#include "media/find_media.hpp"
#include "media/header_values.hpp"
#include "media/message_media.hpp"
#include "media/validators.hpp"
#include "metrics/metrics.hpp"
#include "telegram/chats.hpp"
#include "util/parse_digits.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <vector>

namespace media {
namespace {

using api::Code;

struct FileQuery {
  std::string channel;
  std::int64_t id = 0;
};

// Reads the query; a message for the problem answer when it is not usable.
std::optional<std::string> read_query(const http::Request& request, FileQuery& query) {
  query.channel = request.param("channel").value_or("");
  if (query.channel.empty()) return "channel is missing or empty";
  const auto id = util::parse_digits(request.param("id").value_or(""));
  if (!id || *id < 1 || *id > telegram::max_channel_message_id)
    return fmt::format("id must be a message id (a whole number from 1 to {})", telegram::max_channel_message_id);
  query.id = *id;
  return std::nullopt;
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
    co_await send_stream(*stream, writer);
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

  const auto found = co_await find_media(client, query.channel, query.id);
  if (found.failure) co_return api::problem(*found.failure);
  if (!found.media) co_return api::problem({Code::no_media, fmt::format("message {} has no file", query.id)});
  const auto& media = *found.media;
  const auto size = media.file.size;

  const auto validators = validators_of(media.file, found.message);
  const auto plan = plan_delivery(request, validators, size, RangeDialect::rfc9110);
  if (plan.answer == Plan::Answer::not_modified) co_return not_modified_reply(validators);
  if (plan.answer == Plan::Answer::unsatisfiable) {
    auto reply = api::problem({Code::range_not_satisfiable,
                               fmt::format("no range of \"{}\" lies within the file's {} bytes", *plan.range, size)});
    reply.message.set(http::field::content_range, fmt::format("bytes */{}", size));
    co_return reply;
  }

  const auto type = file_type(media.mime_type);
  http::Reply reply;
  reply.message.result(plan.answer == Plan::Answer::parts ? http::status::partial_content : http::status::ok);
  reply.message.set(http::field::accept_ranges, "bytes");
  reply.message.set(http::field::content_disposition,
                    content_disposition(file_name_of(media, query.id), type.disposition));
  set_validators(reply, validators);

  auto body = std::make_shared<Body>(Body{&store, &client, media.file, plan.parts, nullptr, std::nullopt});
  if (plan.parts.size() > 1) {
    body->multipart = multipart_of(plan.parts, type.content_type, size);
    reply.message.set(http::field::content_type, body->multipart->content_type);
    reply.stream_length = body->multipart->length;
  } else {
    const auto& part = plan.parts.front();
    reply.message.set(http::field::content_type, type.content_type);
    if (plan.answer == Plan::Answer::parts) reply.message.set(http::field::content_range, content_range(part, size));
    reply.stream_length = static_cast<std::uint64_t>(part.end - part.start);
  }
  // The server never starts the body of a HEAD answer: nothing is downloaded.
  reply.stream = std::bind_front(send_body, body);
  if (request.message.method() == http::verb::head) co_return reply;

  // The first bytes are waited for before any header goes out, so that a failure is
  // answered with its status instead of a body that ends short.
  auto first = co_await first_bytes(store, client, media.file, plan.parts.front(),
                                    fmt::format("File of message {} of channel {}", query.id, query.channel));
  if (first.failure) co_return api::problem(*first.failure);
  body->first = std::move(first.stream);
  spdlog::info("Sending bytes {} of the file of message {} of channel {} ({} bytes)", ranges_text(plan.parts), query.id,
               query.channel, size);
  co_return reply;
}
#pragma GCC diagnostic pop

}  // namespace media
