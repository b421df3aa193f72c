#pragma once
// One channel's search, the core both search routes render: the channel resolved, its
// messages matching a keyword (through the searches' cache), or why not.

#include "api/failure.hpp"
#include "async/asio.hpp"
#include "search/message_text.hpp"
#include "search/search_cache.hpp"
#include "telegram/client.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace search {

struct ChannelQuery {
  std::string keyword;
  std::int64_t count = 0;   // messages asked of Telegram
  std::int64_t before = 0;  // only messages older than this id; 0: from the newest
  bool with_title = false;  // the chat's title too
};

struct ChannelFound {
  // Why the channel has no result: its name leads nowhere, Telegram failed (a flood wait
  // is warned about where it was met), or tgate did (logged as an ERROR, answered as
  // Telegram's failure).
  std::optional<api::Failure> failure;
  std::string title;
  std::vector<Message> messages;  // newest first
  std::int64_t total_count = 0;   // Telegram's count of all the channel's matches
};

// Cancellation goes on up; every other failure is the outcome's.
async::awaitable<ChannelFound> search_channel(telegram::Client& client, SearchCache& cache, std::string channel,
                                              ChannelQuery query);

}  // namespace search
