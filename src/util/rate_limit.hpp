#pragma once

#include <chrono>
#include <cstdint>

namespace util {

// At most `limit` events per window of time; the rest are counted. Log lines that a client
// can cause go through one, so that a flood of requests cannot fill the disk.
class RateLimit {
 public:
  using clock = std::chrono::steady_clock;

  RateLimit(std::uint64_t limit, clock::duration window) : limit_(limit), window_(window) {}

  struct Verdict {
    bool allowed;
    // Events refused in earlier windows since the last allowed one (with an allowed event).
    std::uint64_t dropped_before;
    // This is the window's first refused event.
    bool first_drop;
  };

  Verdict take(clock::time_point now);

 private:
  std::uint64_t limit_;
  clock::duration window_;
  clock::time_point window_start_{};
  bool started_ = false;
  std::uint64_t taken_ = 0;
  std::uint64_t dropped_in_window_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace util
