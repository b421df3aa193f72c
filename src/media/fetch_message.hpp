#pragma once

#include "async/asio.hpp"
#include "telegram/client.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace media {

// The message with the channel's own id `id`, or nothing when the channel has no such
// message. Throws when the channel is missing or cannot be resolved.
async::awaitable<std::optional<boost::json::object>> fetch_message(telegram::Client& client,
                                                                   const std::optional<std::string>& channel,
                                                                   std::int64_t id);

}  // namespace media
