#pragma once
// Identical channel searches, shared (TGATE_SEARCH_CACHE_S): searches of the same resolved
// channel for the same keyword and count share one Telegram request while it is under way,
// and a finished one is reused for a while. Off (ttl 0) by default: every request
// searches again. On the event loop thread only.

#include "async/asio.hpp"
#include "search/message_text.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace search {

class SearchCache {
 public:
  // A search's messages, newest first, and Telegram's count of all its matches.
  struct Found {
    std::vector<Message> messages;
    std::int64_t total_count = 0;
  };
  using Search = std::function<async::awaitable<Found>()>;

  // Finished searches are reused for `ttl` (0: never, and none is shared); at most
  // `max_entries` of them, holding at most `max_bytes` of message text, are kept (the
  // oldest go first).
  SearchCache(std::chrono::seconds ttl, std::size_t max_entries, std::size_t max_bytes);
  // The searches of one request: each distinct search (the same channel, keyword and
  // count, however the channel was named) is made once, through `shared` when given; the
  // rest share it. Lives as long as the request and shows nothing in the metrics.
  explicit SearchCache(SearchCache* shared);
  SearchCache(const SearchCache&) = delete;
  SearchCache& operator=(const SearchCache&) = delete;

  bool enabled() const { return ttl_.count() > 0; }

  // The messages of the search of chat `chat_id` for `keyword`, at most `count`: those of
  // an identical search under way or finished within the ttl, else what `search` gives. A
  // failed search is not kept; those that shared it fail with it.
  async::awaitable<Found> messages(std::int64_t chat_id, const std::string& keyword, std::int64_t count, Search search);

 private:
  using Key = std::tuple<std::int64_t, std::string, std::int64_t>;
  struct InFlight;
  struct Kept {
    std::shared_ptr<const Found> messages;
    std::chrono::steady_clock::time_point until;
    std::size_t bytes;
  };

  void keep(const Key& key, std::shared_ptr<const Found> messages);
  void drop_expired(std::chrono::steady_clock::time_point now);
  void publish_size() const;
  void count_lookup(const char* outcome) const;
  async::awaitable<Found> search_behind(std::int64_t chat_id, const std::string& keyword, std::int64_t count,
                                        Search search);

  SearchCache* behind_ = nullptr;
  bool published_ = true;  // counted in the metrics
  std::chrono::seconds ttl_;
  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::map<Key, Kept> kept_;
  std::map<Key, std::shared_ptr<InFlight>> in_flight_;
};

}  // namespace search
