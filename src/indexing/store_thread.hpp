#pragma once
// A store's calls, run on a thread of its own so that the event loop never waits on the
// index's disk or database server: a call is posted to the thread, and its result (or the
// exception it threw) comes back to the coroutine that awaits it, on that coroutine's
// executor. Calls run one at a time, in the order they were made.
//
// Work that should wait for a quiet store (the trigram index taking rows in) is posted
// with run_in_idle_time once idle_for says the other calls leave it quiet.

#include "async/asio.hpp"
#include "indexing/store.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace indexing {

class StoreThread {
 public:
  // `name`: the thread's name, as profilers and `top -H` show it.
  StoreThread(std::unique_ptr<Store> store, const char* name);
  // Calls already posted finish first; then the store closes.
  ~StoreThread();
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;

  // Runs call(store) on the store's thread; what it returns (nothing for a call without a
  // result) or throws reaches the awaiting coroutine, on that coroutine's executor. Pass a
  // named closure: GCC 12 destroys a temporary of a co_await's full-expression twice when
  // the coroutine is suspended in it.
  template <typename Named>
  auto run(Named& named) {
    return post_call(named, true);
  }
  // As run(), for work done in the idle time: it does not count as activity for idle_for.
  template <typename Named>
  auto run_in_idle_time(Named& named) {
    return post_call(named, false);
  }
  // True when no call made with run() is waiting or running and the last one finished at
  // least `quiet` ago.
  bool idle_for(std::chrono::milliseconds quiet) const;

 private:
  using Clock = std::chrono::steady_clock;

  template <typename Named>
  auto post_call(Named& named, bool counted) {
    using Call = std::decay_t<Named>;
    using Returned = std::invoke_result_t<Call&, Store&>;
    using Result = std::conditional_t<std::is_void_v<Returned>, std::monostate, Returned>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
        [this, counted](auto handler, Call call) {
          if (counted) ++busy_;
          asio::post(thread_, [this, counted, handler = std::move(handler), call = std::move(call)]() mutable {
            std::exception_ptr failure;
            Result result{};
            try {
              if constexpr (std::is_void_v<Returned>)
                call(*store_);
              else
                result = call(*store_);
            } catch (...) {
              failure = std::current_exception();
            }
            if (counted) {
              last_done_ = Clock::now().time_since_epoch().count();
              --busy_;
            }
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
              std::move(handler)(failure, std::move(result));
            });
          });
        },
        async::use_awaitable, std::move(named));
  }

  asio::thread_pool thread_{1};
  std::unique_ptr<Store> store_;
  std::atomic<int> busy_{0};              // calls of run() posted and not yet done
  std::atomic<Clock::rep> last_done_{0};  // when the last of them finished
};

}  // namespace indexing
