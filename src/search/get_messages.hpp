#pragma once

#include "async/asio.hpp"
#include "search/search_cache.hpp"
#include "search/searches.hpp"
#include "signin/state.hpp"

#include <cstdint>
#include <string>

namespace search {

// Searches one channel through the signed-in client: at most `count` messages matching
// `keyword`, turned into the channel result text. Any failure (no client yet, a name
// that does not resolve, a Telegram error) is logged and gives the empty text. Identical
// searches share one Telegram request through `cache` when it is on. A channel the local
// index answers for (`local`, when set) is answered from it, without Telegram.
async::awaitable<std::string> get_messages(const signin::State& state, SearchCache& cache, bool pic, std::int64_t count,
                                           std::string keyword, std::string channel_name,
                                           const LocalSearch* local = nullptr);

}  // namespace search
