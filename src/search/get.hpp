#pragma once

#include "async/asio.hpp"
#include "http/message.hpp"
#include "search/searches.hpp"
#include "signin/state.hpp"

namespace search {

// GET /: searches each named channel for the keyword and answers one result text per channel.
async::awaitable<http::Reply> get(const http::Request& request, const signin::State& state, Searches& searches);

}  // namespace search
