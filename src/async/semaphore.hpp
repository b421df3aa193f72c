#pragma once
// A number of permits that coroutines take and give back, so that no more than that many
// run a piece of work at once. A waiter that is cancelled (its client went away) leaves
// the queue without a permit.

#include "async/asio.hpp"

#include <boost/asio/experimental/channel.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <utility>

namespace async {

class Semaphore {
 public:
  // A permit, given back when it goes.
  class Permit {
   public:
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_) owner_->release();
    }

   private:
    Semaphore* owner_;
  };

  // `permits` must be at least 1.
  Semaphore(asio::any_io_executor executor, std::size_t permits) : taken_(std::move(executor), permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until a permit is free and takes it. Throws when cancelled meanwhile.
  awaitable<Permit> acquire() {
    // A taken permit is an element in the channel's buffer: a send waits while it is full.
    co_await taken_.async_send(boost::system::error_code{}, use_awaitable);
    co_return Permit(this);
  }

 private:
  // Takes an element out, which lets the longest waiting send put its own in.
  void release() {
    taken_.try_receive([](boost::system::error_code) {});
  }

  asio::experimental::channel<void(boost::system::error_code)> taken_;
};

}  // namespace async
