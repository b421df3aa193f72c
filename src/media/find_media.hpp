#pragma once
// The first step of every media route: a channel message and its file, or why not.

#include "api/failure.hpp"
#include "async/asio.hpp"
#include "media/message_media.hpp"
#include "telegram/client.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace media {

struct FoundMedia {
  // Why there is no message: the name leads nowhere (channel_not_found, not_a_channel),
  // the channel has no such message (message_not_found), or Telegram failed.
  std::optional<api::Failure> failure;
  boost::json::object message;
  std::optional<MediaFile> media;  // nothing when the message carries no file
};

// Resolves `channel` and fetches its message `id`. Cancellation goes on up; every other
// failure becomes the outcome's failure (a flood wait is warned about where it is met).
async::awaitable<FoundMedia> find_media(telegram::Client& client, std::string channel, std::int64_t id);

}  // namespace media
