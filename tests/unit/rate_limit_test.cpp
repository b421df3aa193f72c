#include "util/rate_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Step {
  const char* key;
  std::chrono::milliseconds at;
  bool allowed;
  bool shared;
  std::uint64_t dropped_before;
  std::uint64_t others_dropped_before;
  bool first_drop;
  bool first_ceiling_drop;
};

void run(util::KeyedRateLimit& limit, const std::vector<Step>& steps) {
  const util::KeyedRateLimit::clock::time_point t0{};
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.key) + " at " + std::to_string(step.at.count()) + " ms");
    const auto verdict = limit.take(step.key, t0 + step.at);
    EXPECT_EQ(verdict.allowed, step.allowed);
    EXPECT_EQ(verdict.shared, step.shared);
    EXPECT_EQ(verdict.dropped_before, step.dropped_before);
    EXPECT_EQ(verdict.others_dropped_before, step.others_dropped_before);
    EXPECT_EQ(verdict.first_drop, step.first_drop);
    EXPECT_EQ(verdict.first_ceiling_drop, step.first_ceiling_drop);
  }
}

TEST(KeyedRateLimit, OneKeysFloodLeavesTheOthersTheirBudgetUpToTheCeiling) {
  util::KeyedRateLimit limit(2, 3, 5s, 2);
  run(limit, {
                 {"a", 0ms, true, false, 0, 0, false, false},
                 {"a", 1ms, true, false, 0, 0, false, false},
                 {"a", 2ms, false, false, 0, 0, true, false},
                 {"a", 3ms, false, false, 0, 0, false, false},
                 // a has spent its budget, b has its own.
                 {"b", 4ms, true, false, 0, 0, false, false},
                 // Three lines in all: the ceiling refuses whoever comes next.
                 {"c", 5ms, false, true, 0, 0, false, true},
                 {"b", 6ms, false, false, 0, 0, false, false},
                 // A new window: a hears of its own two drops and of the ceiling's two.
                 {"a", 5000ms, true, false, 2, 2, false, false},
                 {"b", 5001ms, true, false, 0, 0, false, false},
             });
}

TEST(KeyedRateLimit, AFullTableForgetsPassedKeysAndSharesOneBudgetBeyond) {
  util::KeyedRateLimit limit(1, 100, 5s, 2);
  run(limit, {
                 {"a", 0ms, true, false, 0, 0, false, false},
                 {"a", 1ms, false, false, 0, 0, true, false},
                 {"b", 2ms, true, false, 0, 0, false, false},
                 // The table is full and no window has passed: c and d share a budget.
                 {"c", 3ms, true, true, 0, 0, false, false},
                 {"d", 4ms, false, true, 0, 0, true, false},
                 // a's window has passed: a is forgotten for e, and its drop is reported as
                 // nobody's in particular.
                 {"e", 5000ms, true, false, 0, 1, false, false},
                 {"a", 5001ms, false, true, 0, 0, false, false},
                 // b's window has passed too.
                 {"d", 6000ms, true, false, 0, 0, false, false},
             });
  EXPECT_EQ(limit.keys(), 2u);
}

}  // namespace
