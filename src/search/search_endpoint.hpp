#pragma once

#include "app/http_server.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace search {

// GET /: searches each named channel for the keyword and answers one result text per channel.
boost::asio::awaitable<app::Reply> get(const app::Request& request);

// `channelUsername` split at every ",": no trimming, empty pieces kept.
std::vector<std::string> split_channel_names(std::string_view text);

}  // namespace search
