#include "search/search_cache.hpp"

#include "async/cancellation.hpp"
#include "async/signal.hpp"
#include "metrics/metrics.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <limits>

namespace search {

// A search under way: those that share it wait on `done`, which its runner signals once
// the result (or the failure) is in.
struct SearchCache::InFlight {
  explicit InFlight(asio::any_io_executor executor) : done(std::move(executor)) {}
  async::Signal done;
  std::shared_ptr<const Found> messages;
  std::exception_ptr failure;
};

namespace {

std::size_t bytes_of(const SearchCache::Found& messages) {
  std::size_t bytes = 0;
  for (const auto& message : messages.messages)
    bytes += sizeof message + message.text.size() + message.search_text.size();
  return bytes;
}

}  // namespace

SearchCache::SearchCache(std::chrono::seconds ttl, std::size_t max_entries, std::size_t max_bytes)
    : ttl_(ttl), max_entries_(max_entries), max_bytes_(max_bytes) {}

// A request's searches are kept until it ends (a day is "until it ends" for any request),
// bounded by what the request names, which its route bounds.
SearchCache::SearchCache(SearchCache* shared)
    : behind_(shared),
      published_(false),
      ttl_(std::chrono::hours(24)),
      max_entries_(std::numeric_limits<std::size_t>::max()),
      max_bytes_(std::numeric_limits<std::size_t>::max()) {}

void SearchCache::count_lookup(const char* outcome) const {
  if (published_) metrics::search_cache_lookup(outcome);
}

async::awaitable<SearchCache::Found> SearchCache::search_behind(std::int64_t chat_id, const std::string& keyword,
                                                                std::int64_t count, Search search) {
  if (behind_) co_return co_await behind_->messages(chat_id, keyword, count, std::move(search));
  co_return co_await search();
}

async::awaitable<SearchCache::Found> SearchCache::messages(std::int64_t chat_id, const std::string& keyword,
                                                           std::int64_t count, Search search) {
  if (!enabled()) co_return co_await search();
  Key key{chat_id, keyword, count};
  if (auto it = kept_.find(key); it != kept_.end()) {
    if (it->second.until > std::chrono::steady_clock::now()) {
      count_lookup("hit");
      co_return *it->second.messages;
    }
    bytes_ -= it->second.bytes;
    kept_.erase(it);
    publish_size();
  }
  while (in_flight_.contains(key)) {
    count_lookup("shared");
    const auto shared = in_flight_.at(key);
    // Throws when this request itself is cancelled meanwhile.
    co_await shared->done.wait();
    // A search cancelled because its own client went away says nothing of the channel:
    // this one searches again (or shares the next search under way).
    if (shared->failure && !async::is_cancellation(shared->failure)) std::rethrow_exception(shared->failure);
    if (!shared->failure) co_return *shared->messages;
  }
  count_lookup("miss");
  const auto flight = std::make_shared<InFlight>(co_await asio::this_coro::executor);
  in_flight_.emplace(key, flight);
  try {
    flight->messages = std::make_shared<const Found>(co_await search_behind(chat_id, keyword, count, search));
  } catch (...) {
    flight->failure = std::current_exception();
  }
  in_flight_.erase(key);
  flight->done.notify();
  if (flight->failure) std::rethrow_exception(flight->failure);
  keep(key, flight->messages);
  co_return *flight->messages;
}

void SearchCache::keep(const Key& key, std::shared_ptr<const Found> messages) {
  const auto bytes = bytes_of(*messages);
  if (bytes > max_bytes_) return;
  // Expired entries go here, once per search sent to Telegram, not at every lookup.
  drop_expired(std::chrono::steady_clock::now());
  if (auto it = kept_.find(key); it != kept_.end()) {
    bytes_ -= it->second.bytes;
    kept_.erase(it);
  }
  kept_.emplace(key, Kept{std::move(messages), std::chrono::steady_clock::now() + ttl_, bytes});
  bytes_ += bytes;
  // The oldest go first: entries expire in the order they were kept.
  while (kept_.size() > max_entries_ || bytes_ > max_bytes_) {
    auto oldest = kept_.begin();
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->second.until < oldest->second.until) oldest = it;
    bytes_ -= oldest->second.bytes;
    kept_.erase(oldest);
  }
  publish_size();
}

void SearchCache::drop_expired(std::chrono::steady_clock::time_point now) {
  const auto before = kept_.size();
  std::erase_if(kept_, [&](const auto& entry) {
    if (entry.second.until > now) return false;
    bytes_ -= entry.second.bytes;
    return true;
  });
  if (kept_.size() != before) publish_size();
}

void SearchCache::publish_size() const {
  if (published_) metrics::search_cache_size(kept_.size(), bytes_);
}

}  // namespace search
