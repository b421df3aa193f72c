#pragma once

#include "app/http_server.hpp"

namespace search {

// GET /: searches each named channel for the keyword and answers one result text per channel.
boost::asio::awaitable<app::Reply> get(const app::Request& request);

}  // namespace search
