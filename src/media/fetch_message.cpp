#include "media/fetch_message.hpp"

#include "telegram/chats.hpp"
#include "telegram/flood_wait.hpp"

#include <stdexcept>

namespace media {

async::awaitable<std::optional<boost::json::object>> fetch_message(telegram::Client& client,
                                                                   const std::optional<std::string>& channel,
                                                                   std::int64_t id) {
  if (!channel) throw std::invalid_argument("no channel given (channelUsername is missing)");
  // Telegram's flood control may hold up the resolution or the fetch for a few seconds.
  co_return co_await telegram::retry_after_flood_wait(
      "fetching message " + std::to_string(id) + " of channel " + *channel,
      [&]() -> async::awaitable<std::optional<boost::json::object>> {
        const auto chat_id = co_await telegram::resolve_channel(client, *channel);
        co_return co_await telegram::get_message(client, chat_id, id);
      });
}

}  // namespace media
