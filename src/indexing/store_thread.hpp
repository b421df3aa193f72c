#pragma once
// A store's calls, run on a thread of its own so that the event loop never waits on the
// index's disk or database server: a call is posted to the thread, and its result (or the
// exception it threw) comes back to the coroutine that awaits it, on that coroutine's
// executor. Calls run one at a time, in the order they were made.

#include "async/asio.hpp"
#include "indexing/store.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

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
    using Call = std::decay_t<Named>;
    using Returned = std::invoke_result_t<Call&, Store&>;
    using Result = std::conditional_t<std::is_void_v<Returned>, std::monostate, Returned>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
        [this](auto handler, Call call) {
          asio::post(thread_, [this, handler = std::move(handler), call = std::move(call)]() mutable {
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
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
              std::move(handler)(failure, std::move(result));
            });
          });
        },
        async::use_awaitable, std::move(named));
  }

 private:
  asio::thread_pool thread_{1};
  std::unique_ptr<Store> store_;
};

}  // namespace indexing
