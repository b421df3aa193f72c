#pragma once
// Fetching a channel message and finding its media.

#include "telegram/client.hpp"
#include "telegram/files.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace media {

// The message with the channel's own id `id`, or nothing when the channel has no such
// message. Throws when the channel is missing or cannot be resolved.
boost::asio::awaitable<std::optional<boost::json::object>> fetch_message(telegram::Client& client,
                                                                         const std::optional<std::string>& channel,
                                                                         std::int64_t id);

// A message's video: messageVideo, messageAnimation, or messageDocument with a "video/"
// media type (a round video note is not one). Media type and file name as Telegram gives
// them, possibly empty.
struct Video {
  telegram::FileState file;
  std::string mime_type;
  std::string file_name;
};
std::optional<Video> video_of(const boost::json::object& message);

// The file of a message's media: the largest size of a photo, or the file of a document,
// animation, audio, voice note, sticker, video note or video. Nothing for other messages.
std::optional<telegram::FileState> media_file_of(const boost::json::object& message);

}  // namespace media
