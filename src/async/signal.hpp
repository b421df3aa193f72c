#pragma once
// A wake-up for coroutines that wait on the event loop for something to happen: notify()
// wakes every coroutine waiting at that moment. Its one meaning of cancellation is the
// usual one: a waiter that is itself cancelled throws operation_aborted; a deadline that
// passes is no error. The signal must outlive its waiters (keep it beside the state they
// wait on).

#include "async/asio.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace async {

class Signal {
 public:
  using time_point = steady_timer::time_point;

  explicit Signal(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Waits for the next notify(): true; false when `deadline` comes first.
  awaitable<bool> wait_until(time_point deadline) {
    steady_timer timer(executor_, deadline);
    const auto generation = generation_;
    waiters_.push_back(&timer);
    auto [error] = co_await timer.async_wait();
    std::erase(waiters_, &timer);
    if (generation_ != generation) co_return true;
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    co_return false;
  }
  awaitable<bool> wait_for(steady_timer::duration limit) { return wait_until(steady_timer::clock_type::now() + limit); }
  awaitable<void> wait() { co_await wait_until(time_point::max()); }

  void notify() {
    ++generation_;
    for (auto* waiter : waiters_) waiter->cancel();
  }

 private:
  asio::any_io_executor executor_;
  std::uint64_t generation_ = 0;
  std::vector<steady_timer*> waiters_;
};

}  // namespace async
