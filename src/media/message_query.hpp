#pragma once
// The query parameters /video and /down share, read without the event loop.

#include "http/message.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace media {

struct MessageQuery {
  std::optional<std::int64_t> id;      // the channel's own message id; nothing when absent or not an integer
  std::optional<std::string> channel;  // channelUsername; nothing when absent
};

MessageQuery read_message_query(const http::Request& request);

}  // namespace media
