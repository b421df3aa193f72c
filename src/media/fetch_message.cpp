/*
 * Looks up one channel message by name and id, refusing a missing name before Telegram is asked.
 */
#include "media/fetch_message.hpp"

#include "http/message.hpp"
#include "telegram/chats.hpp"

#include <stdexcept>

namespace media {

// Both references are used after suspension, so they must outlive the awaited call.
async::awaitable<std::optional<boost::json::object>> fetch_message(telegram::Client& client,
                                                                   const std::optional<std::string>& channel,
                                                                   std::int64_t id) {
  if (!channel) throw http::ClientError("no channel given (channelUsername is missing)");
  co_return co_await telegram::fetch_channel_message(client, *channel, id);
}

}  // namespace media
