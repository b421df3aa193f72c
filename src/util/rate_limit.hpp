#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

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

  // Whether take(now) would refuse.
  bool spent(clock::time_point now) const;
  // When the current window ends: from then on the budget is whole again.
  clock::time_point window_end() const { return window_start_ + window_; }
  // Refused events that no allowed event has reported yet.
  std::uint64_t unreported() const { return dropped_; }

 private:
  std::uint64_t limit_;
  clock::duration window_;
  clock::time_point window_start_{};
  bool started_ = false;
  std::uint64_t taken_ = 0;
  std::uint64_t dropped_in_window_ = 0;
  std::uint64_t dropped_ = 0;
};

// A RateLimit for each key (a client's address) and a ceiling for all keys together, so
// that one key's flood leaves the other keys their events, and a crowd of keys is cut all
// the same. The table of keys is bounded: when it is full, keys whose window has passed are
// forgotten, and a key that still finds no room shares one budget with all such keys.
class KeyedRateLimit {
 public:
  using clock = RateLimit::clock;

  KeyedRateLimit(std::uint64_t per_key, std::uint64_t ceiling, clock::duration window, std::size_t max_keys);

  struct Verdict {
    bool allowed;
    // The key found no room in the table and used the shared budget.
    bool shared;
    // With an allowed event: events refused since the last allowed one by the key's budget
    // (or the shared one).
    std::uint64_t dropped_before;
    // With an allowed event: events refused by the ceiling, or of keys since forgotten,
    // that no allowed event has reported yet.
    std::uint64_t others_dropped_before;
    // The key's (or the shared) budget refused its first event of the window.
    bool first_drop;
    // The ceiling refused its first event of the window.
    bool first_ceiling_drop;
  };

  Verdict take(const std::string& key, clock::time_point now);

  // Keys in the table.
  std::size_t keys() const { return keys_.size(); }

 private:
  void forget_passed(clock::time_point now);

  std::uint64_t per_key_;
  clock::duration window_;
  std::size_t max_keys_;
  std::unordered_map<std::string, RateLimit> keys_;
  RateLimit shared_;
  RateLimit ceiling_;
  std::uint64_t forgotten_drops_ = 0;
  // No key's window ends before this: until then there is nothing to forget.
  clock::time_point next_forget_ = clock::time_point::max();
};

}  // namespace util
