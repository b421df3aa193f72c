#include "util/rate_limit.hpp"

namespace util {

RateLimit::Verdict RateLimit::take(clock::time_point now) {
  if (!started_ || now - window_start_ >= window_) {
    started_ = true;
    window_start_ = now;
    taken_ = 0;
    dropped_in_window_ = 0;
  }
  if (taken_ >= limit_) {
    ++dropped_;
    return {false, 0, dropped_in_window_++ == 0};
  }
  ++taken_;
  const auto dropped = dropped_;
  dropped_ = 0;
  return {true, dropped, false};
}

}  // namespace util
