#pragma once
// What every search request shares: the cache of identical channel searches, and the
// bounds on the Telegram work one request, and all of them together, may start.

#include "async/asio.hpp"
#include "async/semaphore.hpp"
#include "search/message_text.hpp"
#include "search/search_cache.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace search {

struct SearchLimits {
  // Channel names one request may give (TGATE_SEARCH_MAX_CHANNELS); more are refused
  // before any Telegram work.
  std::size_t max_channels = 500;
  // Channel searches of one request under way at once (TGATE_SEARCH_PARALLEL).
  std::size_t per_request = 8;
  // Channel searches of all requests under way at once (TGATE_SEARCH_PARALLEL_TOTAL).
  std::size_t in_total = 32;
};

// A channel's answer from the local index (src/indexing): its title and the matching posts,
// newest first.
struct LocalAnswer {
  std::string title;
  std::vector<Message> messages;
};
// Asks the local index for a channel's posts holding `keyword` (at most `count`, older than
// `before` when not 0); nothing when the index does not answer for that channel (not
// chosen, or its first backfill not finished, or indexing paused).
using LocalSearch = std::function<async::awaitable<std::optional<LocalAnswer>>(
    const std::string& channel, const std::string& keyword, std::int64_t count, std::int64_t before)>;

// Where a search of a channel may be answered from (source=auto|index|telegram).
enum class Source { automatic, index, telegram };

struct Searches {
  Searches(asio::any_io_executor executor, std::chrono::seconds cache_ttl, std::size_t cache_entries,
           std::size_t cache_bytes, SearchLimits limits)
      : cache(cache_ttl, cache_entries, cache_bytes), limits(limits), running(std::move(executor), limits.in_total) {}

  // Identical channel searches, shared (TGATE_SEARCH_CACHE_S).
  SearchCache cache;
  SearchLimits limits;
  // A permit per channel search under way, across requests.
  async::Semaphore running;
  // The local index; empty when there is none.
  LocalSearch local;
};

// The distinct names of a request and, for each name given, which of them it is: a name
// given twice is searched once and answered twice.
struct DistinctNames {
  std::vector<std::string> names;
  std::vector<std::size_t> index_of;
};

inline DistinctNames distinct_names(const std::vector<std::string>& given) {
  DistinctNames distinct;
  std::map<std::string, std::size_t> seen;
  for (const auto& name : given) {
    const auto [it, added] = seen.emplace(name, distinct.names.size());
    if (added) distinct.names.push_back(name);
    distinct.index_of.push_back(it->second);
  }
  return distinct;
}

// Runs work(i) for every i below `count`, at most searches.limits.per_request at a time,
// each holding a permit of searches.running; gives the results in the order of i. Only
// as many coroutines as run at once exist, whatever `count` is. Cancelled (its client
// went away), the work under way is cancelled and nothing more starts.
template <typename Result, typename Work>
async::awaitable<std::vector<Result>> run_bounded(Searches& searches, std::size_t count, Work work) {
  std::vector<std::optional<Result>> results(count);
  std::size_t next = 0;
  const auto worker = [&]() -> async::awaitable<void> {
    while (next < count) {
      const auto i = next++;
      const auto permit = co_await searches.running.acquire();
      results[i].emplace(co_await work(i));
    }
  };
  auto executor = co_await asio::this_coro::executor;
  using Worker = decltype(asio::co_spawn(executor, worker(), asio::deferred));
  std::vector<Worker> workers;
  const auto parallel = std::min(count, std::max<std::size_t>(searches.limits.per_request, 1));
  for (std::size_t w = 0; w < parallel; ++w) workers.push_back(asio::co_spawn(executor, worker(), asio::deferred));
  if (!workers.empty()) {
    auto [order, failures] = co_await asio::experimental::make_parallel_group(std::move(workers))
                                 .async_wait(asio::experimental::wait_for_all(), async::use_awaitable);
    for (const auto& failure : failures)
      if (failure) std::rethrow_exception(failure);
  }
  std::vector<Result> done;
  done.reserve(count);
  for (auto& result : results) done.push_back(std::move(*result));
  co_return done;
}

}  // namespace search
