// How the channel searches of requests run: each distinct search once per request, a few
// at a time per request and in all, and nothing more started once a request is cancelled.
#include "search/searches.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using search::SearchCache;
using search::Searches;

// Work items that each take a little while, counting how many run at once.
struct Load {
  int running = 0;
  int most = 0;
  int started = 0;

  async::awaitable<int> item(std::size_t i) {
    ++started;
    ++running;
    most = std::max(most, running);
    async::steady_timer pause(co_await asio::this_coro::executor, 5ms);
    co_await pause.async_wait();
    --running;
    co_return static_cast<int>(i) * 10;
  }
};

TEST(RunBounded, RunsEveryItemInOrderAndNoMoreAtOnceThanEitherBoundAllows) {
  const struct {
    std::size_t per_request;
    std::size_t in_total;
    std::size_t requests;
    int most;
  } cases[] = {{3, 100, 1, 3}, {100, 100, 1, 20}, {3, 4, 2, 4}, {1, 100, 3, 3}, {8, 1, 3, 1}};
  for (const auto& c : cases) {
    asio::io_context loop;
    Searches searches(loop.get_executor(), 0s, 0, 0, {500, c.per_request, c.in_total});
    Load load;
    std::vector<std::future<std::vector<int>>> answers;
    for (std::size_t r = 0; r < c.requests; ++r)
      answers.push_back(asio::co_spawn(
          loop, search::run_bounded<int>(searches, 20, [&](std::size_t i) { return load.item(i); }), asio::use_future));
    loop.run();
    for (auto& answer : answers) {
      const auto results = answer.get();
      ASSERT_EQ(results.size(), 20u);
      for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], static_cast<int>(i) * 10);
    }
    EXPECT_EQ(load.most, c.most) << c.per_request << " per request, " << c.in_total << " in total";
  }
}

TEST(RunBounded, ACancelledRequestStartsNothingMore) {
  asio::io_context loop;
  Searches searches(loop.get_executor(), 0s, 0, 0, {500, 2, 32});
  Load load;
  asio::cancellation_signal cancel;
  auto answer =
      asio::co_spawn(loop, search::run_bounded<int>(searches, 40, [&](std::size_t i) { return load.item(i); }),
                     asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  asio::steady_timer soon(loop, 12ms);
  soon.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  loop.run();
  EXPECT_THROW(answer.get(), boost::system::system_error);
  EXPECT_LE(load.started, 8);
  EXPECT_EQ(load.running, 0);
  // The permits went back: the next request runs.
  auto next = asio::co_spawn(loop, search::run_bounded<int>(searches, 3, [&](std::size_t i) { return load.item(i); }),
                             asio::use_future);
  loop.restart();
  loop.run();
  EXPECT_EQ(next.get(), (std::vector<int>{0, 10, 20}));
}

TEST(DistinctNames, NamesEachOnceAndMapsEveryNameGiven) {
  const auto distinct = search::distinct_names({"a", "b", "a", "", "b", ""});
  EXPECT_EQ(distinct.names, (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(distinct.index_of, (std::vector<std::size_t>{0, 1, 0, 2, 1, 2}));
}

TEST(RequestCache, MakesEachDistinctSearchOnceAndSendsItThroughTheSharedCache) {
  asio::io_context loop;
  SearchCache shared(0s, 0, 0);  // off: every search reaches "Telegram"
  int calls = 0;
  const auto search = [&]() -> async::awaitable<SearchCache::Found> {
    ++calls;
    async::steady_timer pause(co_await asio::this_coro::executor, 5ms);
    co_await pause.async_wait();
    co_return SearchCache::Found{{{1, "post", "post"}}};
  };
  SearchCache this_request(&shared);
  // The cache takes the keyword by reference: it must outlive the searches.
  const std::string keyword = "k";
  std::vector<std::future<SearchCache::Found>> answers;
  // Chat 1 three times (two at once, one later), chat 2 once, chat 1 with another count.
  for (const auto& [chat, count] : {std::pair{1, 4}, {1, 4}, {2, 4}, {1, 4}, {1, 5}})
    answers.push_back(asio::co_spawn(loop, this_request.messages(chat, keyword, count, search), asio::use_future));
  loop.run();
  for (auto& answer : answers) EXPECT_EQ(answer.get().messages.size(), 1u);
  EXPECT_EQ(calls, 3);
}

}  // namespace
