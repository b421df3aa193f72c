// The Range header of GET /video as the service reads it.
#include "media/range.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

constexpr auto int64_max = std::numeric_limits<std::int64_t>::max();
constexpr auto int64_min = std::numeric_limits<std::int64_t>::min();

struct RangeCase {
  const char* name;
  std::string value;
  std::int64_t size;
  std::optional<media::ByteRange> range;  // nothing: the value does not parse
  bool satisfiable;
};

class ParseRangeTest : public testing::TestWithParam<RangeCase> {};

TEST_P(ParseRangeTest, ReadsStartAndEnd) {
  const auto& c = GetParam();
  if (!c.range) {
    EXPECT_THROW(media::parse_range(c.value, c.size), std::invalid_argument);
    return;
  }
  const auto range = media::parse_range(c.value, c.size);
  EXPECT_EQ(range.start, c.range->start);
  EXPECT_EQ(range.end, c.range->end);
  EXPECT_EQ(media::satisfiable(range, c.size), c.satisfiable);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ParseRangeTest,
    testing::Values(RangeCase{"open_end", "bytes=100-", 1000, media::ByteRange{100, 1000}, true},
                    RangeCase{"closed", "bytes=100-199", 1000, media::ByteRange{100, 200}, true},
                    RangeCase{"last_byte", "bytes=0-999", 1000, media::ByteRange{0, 1000}, true},
                    RangeCase{"end_past_size", "bytes=0-5000", 1000, media::ByteRange{0, 1000}, true},
                    RangeCase{"start_past_size", "bytes=1000-", 1000, media::ByteRange{1000, 1000}, false},
                    RangeCase{"largest_end", "bytes=0-9223372036854775807", 1000, media::ByteRange{0, 1000}, true},
                    // Sizes no real file has must not overflow the end either.
                    RangeCase{"largest_size", "bytes=1-9223372036854775807", int64_max, media::ByteRange{1, int64_max},
                              true},
                    RangeCase{"smallest_size", "bytes=0-5", int64_min, media::ByteRange{0, int64_min}, false},
                    RangeCase{"no_dash", "bytes=100", 1000, std::nullopt, false},
                    RangeCase{"not_a_number", "bytes=a-1", 1000, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
