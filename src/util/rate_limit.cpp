/*
 * Limits events per time window and carries the count of refused ones until an allowed event
 * reports it. KeyedRateLimit checks a key's own budget, or a shared one when its table is full,
 * then a ceiling over all keys, and charges them only after both checks.
 */
#include "util/rate_limit.hpp"

#include <algorithm>

namespace util {

RateLimit::Verdict RateLimit::take(clock::time_point now) {
  // A window starts at its first event. dropped_ is not reset, so refusals of an earlier window
  // are still reported.
  if (!started_ || now - window_start_ >= window_) {
    started_ = true;
    window_start_ = now;
    taken_ = 0;
    dropped_in_window_ = 0;
  }
  // With a limit of 2, the third event returns first_drop true and the fourth false; the next
  // window's first event reports 2 dropped.
  if (taken_ >= limit_) {
    ++dropped_;
    return {false, 0, dropped_in_window_++ == 0};
  }
  ++taken_;
  const auto dropped = dropped_;
  dropped_ = 0;
  return {true, dropped, false};
}

// Tests the budget without charging it, so KeyedRateLimit can refuse on one budget and leave the
// other untouched.
bool RateLimit::spent(clock::time_point now) const {
  return started_ && now - window_start_ < window_ && taken_ >= limit_;
}

KeyedRateLimit::KeyedRateLimit(std::uint64_t per_key, std::uint64_t ceiling, clock::duration window,
                               std::size_t max_keys)
    : per_key_(per_key), window_(window), max_keys_(max_keys), shared_(per_key, window), ceiling_(ceiling, window) {}

KeyedRateLimit::Verdict KeyedRateLimit::take(const std::string& key, clock::time_point now) {
  auto found = keys_.find(key);
  RateLimit* budget = found == keys_.end() ? nullptr : &found->second;
  bool shared = false;
  if (!budget && keys_.size() >= max_keys_) {
    forget_passed(now);
    if (keys_.size() >= max_keys_) {
      budget = &shared_;
      shared = true;
    }
  }
  // A key new to the table has its whole budget: it is added only for an event that is
  // allowed, so that refused newcomers take no room.
  if (budget && budget->spent(now)) return {false, shared, 0, 0, budget->take(now).first_drop, false};
  if (ceiling_.spent(now)) return {false, shared, 0, 0, false, ceiling_.take(now).first_drop};
  if (!budget) {
    budget = &keys_.emplace(key, RateLimit(per_key_, window_)).first->second;
    // Keeps the earliest window end, before which forget_passed has nothing to remove and skips
    // its scan.
    next_forget_ = std::min(next_forget_, now + window_);
  }
  const auto own = budget->take(now);
  const auto all = ceiling_.take(now);
  // A refusal is recorded on the key's budget or on the ceiling, not both, so these sums count
  // none twice.
  const auto others = all.dropped_before + forgotten_drops_;
  forgotten_drops_ = 0;
  return {true, shared, own.dropped_before, others, false, false};
}

void KeyedRateLimit::forget_passed(clock::time_point now) {
  if (now < next_forget_) return;
  // Rebuilt from the keys that stay; if none do, it remains at max until a new key lowers it.
  next_forget_ = clock::time_point::max();
  for (auto key = keys_.begin(); key != keys_.end();) {
    if (key->second.window_end() <= now) {
      // Its dropped events are still to be reported, as nobody's in particular.
      forgotten_drops_ += key->second.unreported();
      key = keys_.erase(key);
    } else {
      next_forget_ = std::min(next_forget_, key->second.window_end());
      ++key;
    }
  }
}

}  // namespace util
