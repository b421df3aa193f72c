#pragma once
// Telegram's flood control: a request made too often is answered 429 "Too Many Requests:
// retry after N" (TDLib itself waits out short waits of some requests first).

#include "async/asio.hpp"
#include "telegram/error.hpp"

#include <boost/asio/this_coro.hpp>

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace telegram {

// Longer waits fail the operation instead: an HTTP client should not wait that long.
constexpr std::chrono::seconds longest_flood_wait{10};

// Runs `attempt()` (which gives an awaitable). When it fails with a flood wait of at most
// longest_flood_wait, waits that long and runs it once more; a longer wait fails as it
// came. Either way a WARNING names `what` was held up.
template <typename Attempt>
auto retry_after_flood_wait(std::string what, Attempt attempt) -> decltype(attempt()) {
  std::int64_t seconds = 0;
  try {
    co_return co_await attempt();
  } catch (const TdError& error) {
    if (error.kind != ErrorKind::flood_wait) throw;
    if (error.retry_after > longest_flood_wait.count()) {
      spdlog::warn("Telegram's flood control holds up {} for {} s, longer than {} s: not trying again", what,
                   error.retry_after, longest_flood_wait.count());
      throw;
    }
    seconds = error.retry_after;
  }
  spdlog::warn("Telegram's flood control holds up {} for {} s: trying once more after the wait", what, seconds);
  async::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
  co_await pause.async_wait();
  co_return co_await attempt();
}

}  // namespace telegram
