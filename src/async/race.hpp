#pragma once
// Work that something else may cut short: a client that goes away, a watchdog that sees
// no progress. Unlike Asio's `||` (which waits for one side to succeed, so a failing side
// waits for the other), the first side to end, however it ends, decides.

#include "async/asio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>

namespace async {

// Runs `work` and `stop` at once. When `work` ends first, its result (or its exception);
// when `stop` ends first, `work` is cancelled and the answer is nothing.
template <typename T>
awaitable<std::optional<T>> unless(awaitable<T> work, awaitable<void> stop) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, work_failure, result, stop_failure] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(work), asio::deferred),
                                                       asio::co_spawn(executor, std::move(stop), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), use_awaitable);
  if (order[0] == 1) co_return std::nullopt;
  if (work_failure) std::rethrow_exception(work_failure);
  co_return std::move(result);
}

// The same for work without a result: true when it ended first.
inline awaitable<bool> unless(awaitable<void> work, awaitable<void> stop) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, work_failure, stop_failure] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(work), asio::deferred),
                                                       asio::co_spawn(executor, std::move(stop), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), use_awaitable);
  if (order[0] == 1) co_return false;
  if (work_failure) std::rethrow_exception(work_failure);
  co_return true;
}

}  // namespace async
