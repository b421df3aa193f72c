#pragma once
// Awaiting a result that arrives through a callback from anywhere: another thread (a
// console read) or another part of the loop (a TDLib answer matched by @extra).

#include "async/asio.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>

#include <functional>
#include <memory>

namespace async {

// Calls `start` with a function that delivers the result; the coroutine resumes with that
// result on its own executor, whichever thread delivered it. The function may be copied
// and must be called exactly once.
template <typename Result, typename Start>
awaitable<Result> result_of(Start start) {
  co_return co_await asio::async_initiate<decltype(use_awaitable), void(Result)>(
      [&start](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start(std::function<void(Result)>([shared](Result result) {
          auto executor = asio::get_associated_executor(*shared);
          asio::dispatch(executor, [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
        }));
      },
      use_awaitable);
}

}  // namespace async
