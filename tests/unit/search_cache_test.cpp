// The search cache: what it keeps, within its bounds, that a failure is never kept, and
// how searches under way are shared and cancelled.
#include "search/search_cache.hpp"

#include "async/cancellation.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <optional>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;
using search::SearchCache;

struct Counting {
  int calls = 0;
  std::string text = "post";
  SearchCache::Search search() {
    return [this]() -> async::awaitable<SearchCache::Found> {
      ++calls;
      co_return SearchCache::Found{{{calls, text, text}}};
    };
  }
};

SearchCache::Found run(asio::io_context& loop, async::awaitable<SearchCache::Found> task) {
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
  const SearchCache::Search failing = [&]() -> async::awaitable<SearchCache::Found> {
    ++calls;
    throw std::runtime_error("Too Many Requests: retry after 61");
    co_return SearchCache::Found{};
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

// A search that takes 50 ms, or fails after it.
struct Slow {
  int calls = 0;
  bool fail = false;
  SearchCache::Search search() {
    return [this]() -> async::awaitable<SearchCache::Found> {
      const int call = ++calls;
      asio::steady_timer wait(co_await asio::this_coro::executor, 50ms);
      co_await wait.async_wait(async::use_awaitable);
      if (fail) throw std::runtime_error("Telegram failed");
      co_return SearchCache::Found{{{call, "post", "post"}}};
    };
  }
};

// What a spawned search ended with.
struct Outcome {
  std::optional<SearchCache::Found> messages;
  std::exception_ptr failure;
};

void spawn(asio::io_context& loop, SearchCache& cache, Slow& telegram, Outcome& outcome,
           asio::cancellation_signal* cancel = nullptr) {
  auto done = [&outcome](std::exception_ptr failure, SearchCache::Found messages) {
    outcome.failure = failure;
    if (!failure) outcome.messages = std::move(messages);
  };
  // The cache takes the keyword by reference: it must outlive the spawned search.
  static const std::string keyword = "k";
  auto task = cache.messages(1, keyword, 4, telegram.search());
  if (cancel)
    asio::co_spawn(loop, std::move(task), asio::bind_cancellation_slot(cancel->slot(), done));
  else
    asio::co_spawn(loop, std::move(task), done);
}

TEST(SearchCache, IdenticalSearchesUnderWayShareOneAnswerOrOneFailure) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "answering");
    asio::io_context loop;
    SearchCache cache(60s, 10, 1 << 20);
    Slow telegram{0, fail};
    Outcome first, second;
    spawn(loop, cache, telegram, first);
    spawn(loop, cache, telegram, second);
    loop.run();
    EXPECT_EQ(telegram.calls, 1);
    EXPECT_EQ(first.messages.has_value(), !fail);
    EXPECT_EQ(second.messages.has_value(), !fail);
    EXPECT_EQ(second.failure != nullptr, fail);
    if (!fail) {
      EXPECT_EQ(second.messages->messages.front().id, 1);
    }
  }
}

TEST(SearchCache, ACancelledSearchFailsOnlyItsOwnRequest) {
  struct Case {
    const char* name;
    bool leader_cancelled;  // else the one that shares the leader's search
    int calls;
  };
  // The one that sends the search is cancelled (its client went away): the one that shared
  // it searches again instead of failing. One that shares it is cancelled: it ends at once,
  // and the search goes on for the other.
  for (const auto& c : {Case{"the leader", true, 2}, Case{"a follower", false, 1}}) {
    SCOPED_TRACE(c.name);
    asio::io_context loop;
    SearchCache cache(60s, 10, 1 << 20);
    Slow telegram;
    asio::cancellation_signal cancel;
    Outcome leader, follower;
    spawn(loop, cache, telegram, leader, c.leader_cancelled ? &cancel : nullptr);
    spawn(loop, cache, telegram, follower, c.leader_cancelled ? nullptr : &cancel);
    asio::steady_timer soon(loop, 10ms);
    soon.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    loop.run();
    auto& cancelled = c.leader_cancelled ? leader : follower;
    auto& other = c.leader_cancelled ? follower : leader;
    EXPECT_TRUE(async::is_cancellation(cancelled.failure));
    ASSERT_TRUE(other.messages);
    EXPECT_EQ(telegram.calls, c.calls);
  }
}

}  // namespace
