// The search cache: what it keeps, within its bounds, and that a failure is never kept.
#include "search/search_cache.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>

namespace {

using namespace std::chrono_literals;
using search::SearchCache;

struct Counting {
  int calls = 0;
  std::string text = "post";
  SearchCache::Search search() {
    return [this]() -> async::awaitable<SearchCache::Messages> {
      ++calls;
      co_return SearchCache::Messages{{calls, text, text}};
    };
  }
};

SearchCache::Messages run(asio::io_context& loop, async::awaitable<SearchCache::Messages> task) {
  auto future = asio::co_spawn(loop, std::move(task), asio::use_future);
  loop.restart();
  loop.run();
  return future.get();
}

TEST(SearchCache, KeepsAtMostItsEntriesAndBytesTheOldestGoingFirst) {
  asio::io_context loop;
  SearchCache cache(60s, 2, 1 << 20);
  Counting telegram;
  for (const std::int64_t chat : {1, 2, 3}) run(loop, cache.messages(chat, "k", 4, telegram.search()));
  EXPECT_EQ(telegram.calls, 3);
  run(loop, cache.messages(3, "k", 4, telegram.search()));  // kept
  run(loop, cache.messages(2, "k", 4, telegram.search()));  // kept
  EXPECT_EQ(telegram.calls, 3);
  run(loop, cache.messages(1, "k", 4, telegram.search()));  // the oldest, gone
  EXPECT_EQ(telegram.calls, 4);

  SearchCache small(60s, 100, 64);
  Counting big;
  big.text = std::string(1000, 'x');
  for (int i = 0; i < 2; ++i) run(loop, small.messages(1, "k", 4, big.search()));
  EXPECT_EQ(big.calls, 2);  // larger than the whole cache: never kept
}

TEST(SearchCache, AFailedSearchIsNotKept) {
  asio::io_context loop;
  SearchCache cache(60s, 10, 1 << 20);
  int calls = 0;
  const SearchCache::Search failing = [&]() -> async::awaitable<SearchCache::Messages> {
    ++calls;
    throw std::runtime_error("Too Many Requests: retry after 61");
    co_return SearchCache::Messages{};
  };
  EXPECT_THROW(run(loop, cache.messages(1, "k", 4, failing)), std::runtime_error);
  EXPECT_THROW(run(loop, cache.messages(1, "k", 4, failing)), std::runtime_error);
  EXPECT_EQ(calls, 2);
}

TEST(SearchCache, OffSearchesEveryTime) {
  asio::io_context loop;
  SearchCache cache(0s, 10, 1 << 20);
  Counting telegram;
  for (int i = 0; i < 3; ++i) run(loop, cache.messages(1, "k", 4, telegram.search()));
  EXPECT_EQ(telegram.calls, 3);
}

}  // namespace
