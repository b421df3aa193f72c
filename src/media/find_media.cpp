/*
 * Finds a message in two awaited steps, channel name to chat id and then id to message, and labels
 * a failure with the step it came from.
 */
#include "media/find_media.hpp"

#include "telegram/chats.hpp"

#include <fmt/format.h>

namespace media {

async::awaitable<FoundMedia> find_media(telegram::Client& client, std::string channel, std::int64_t id) {
  const auto doing = fmt::format("fetching message {} of channel {}", id, channel);
  std::int64_t chat_id = 0;
  try {
    chat_id = co_await telegram::resolve_channel(client, channel);
  } catch (...) {
    co_return FoundMedia{api::current_failure(api::Stage::resolving, doing), {}, {}};
  }
  std::optional<boost::json::object> message;
  try {
    message = co_await telegram::get_message(client, chat_id, id);
  } catch (...) {
    // The name has already resolved here, so the stage differs from the one above.
    co_return FoundMedia{api::current_failure(api::Stage::after_resolving, doing), {}, {}};
  }
  if (!message)
    co_return FoundMedia{
        api::Failure{api::Code::message_not_found, fmt::format("channel {} has no message {}", channel, id)}, {}, {}};
  // Must run before the message is moved into the result.
  auto media = media_file_of(*message);
  co_return FoundMedia{std::nullopt, std::move(*message), std::move(media)};
}

}  // namespace media
