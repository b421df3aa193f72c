#pragma once

#include "async/asio.hpp"
#include "http/message.hpp"
#include "search/search_cache.hpp"
#include "signin/state.hpp"

namespace search {

// GET /: searches each named channel for the keyword and answers one result text per channel.
async::awaitable<http::Reply> get(const http::Request& request, const signin::State& state, SearchCache& cache);

}  // namespace search
