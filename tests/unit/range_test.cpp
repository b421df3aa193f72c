// The Range header: GET /video's own reading, and RFC 9110's for /api/v1/file.
#include "media/range.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// These extremes serve as file sizes below, where computing an exclusive end as last byte plus one
// could overflow.
constexpr auto int64_max = std::numeric_limits<std::int64_t>::max();
constexpr auto int64_min = std::numeric_limits<std::int64_t>::min();

// One header value read against a file size. The expected range is half-open, so its end is one
// more than the last byte named in the header. The satisfiable flag is not looked at when no range
// is expected.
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
  // A value that does not parse is reported by an exception, so there is no range to compare and
  // the case ends here.
  if (!c.range) {
    EXPECT_THROW(media::parse_range(c.value, c.size), std::invalid_argument);
    return;
  }
  const auto range = media::parse_range(c.value, c.size);
  EXPECT_EQ(range.start, c.range->start);
  EXPECT_EQ(range.end, c.range->end);
  // Parsing and satisfiability are separate answers: "bytes=1000-" on 1000 bytes parses to the
  // empty range [1000, 1000), which only this second call turns down.
  EXPECT_EQ(media::satisfiable(range, c.size), c.satisfiable);
}

// The inclusive end becomes exclusive and is cut to the size: "bytes=100-199" gives [100, 200),
// and "bytes=0-5000" on 1000 bytes gives [0, 1000). With the smallest size the end is cut to a
// negative number below the start, which leaves nothing to satisfy.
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

using Answer = media::RangeRequest::Answer;

// One header value and the answer expected for it. The parts matter only when the answer is
// Answer::parts; cases with another answer leave them empty.
struct RangesCase {
  const char* name;
  std::string value;
  std::int64_t size;
  Answer answer;
  std::vector<std::pair<std::int64_t, std::int64_t>> parts;  // [start, end), with parts
};

class ReadRangesTest : public testing::TestWithParam<RangesCase> {};

TEST_P(ReadRangesTest, AnswersAsRfc9110Says) {
  const auto& c = GetParam();
  const auto request = media::read_ranges(c.value, c.size);
  EXPECT_EQ(request.answer, c.answer);
  std::vector<std::pair<std::int64_t, std::int64_t>> parts;
  // Copied into pairs, which compare with == and which the test library can print when they
  // differ.
  for (const auto& part : request.parts) parts.emplace_back(part.start, part.end);
  // For a whole or unsatisfiable answer the parts are left unchecked, so these tests promise
  // nothing about what they hold then.
  if (c.answer == Answer::parts) {
    EXPECT_EQ(parts, c.parts);
  }
}

// "bytes=0-1,10-11,..." and the parts it names.
std::string many_ranges(int count) {
  std::string value = "bytes=";
  // Each range covers two bytes and the next begins ten further on, so none touch and none can be
  // merged: a count of 2 gives "bytes=0-1,10-11". That keeps the number of parts equal to the
  // number of ranges asked for.
  for (int i = 0; i < count; ++i) value += (i ? "," : "") + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 1);
  return value;
}
std::vector<std::pair<std::int64_t, std::int64_t>> many_parts(int count) {
  std::vector<std::pair<std::int64_t, std::int64_t>> parts;
  // Must stay in step with many_ranges: the header's last byte is i * 10 + 1, so the exclusive end
  // is i * 10 + 2. For i = 1, "10-11" becomes [10, 12).
  for (int i = 0; i < count; ++i) parts.emplace_back(i * 10, i * 10 + 2);
  return parts;
}

// In "900-949,0-9,20-29,5-25" the last range is [5, 26), which overlaps both [0, 10) and [20, 30);
// the three become [0, 30) in second place. "10-19,0-8" stays two parts because byte 9 lies
// between them. A range wholly past the end is dropped while others remain, but one malformed
// range makes the entire header unsatisfiable. Sixteen ranges are still served as parts; seventeen
// give the whole file.
INSTANTIATE_TEST_SUITE_P(
    Values, ReadRangesTest,
    testing::Values(
        RangesCase{"closed", "bytes=0-99", 1000, Answer::parts, {{0, 100}}},
        RangesCase{"open_end", "bytes=900-", 1000, Answer::parts, {{900, 1000}}},
        RangesCase{"suffix", "bytes=-100", 1000, Answer::parts, {{900, 1000}}},
        RangesCase{"suffix_longer_than_file", "bytes=-5000", 1000, Answer::parts, {{0, 1000}}},
        RangesCase{"end_past_size", "bytes=990-5000", 1000, Answer::parts, {{990, 1000}}},
        RangesCase{"largest_numbers", "bytes=0-99999999999999999999999", 1000, Answer::parts, {{0, 1000}}},
        RangesCase{"unit_any_case_and_blanks", " Bytes = 1-2 ,  5-6 ", 1000, Answer::parts, {{1, 3}, {5, 7}}},
        // In the order asked for; only ranges that overlap or touch are merged,
        // into the place of the first of them.
        RangesCase{"several_in_order", "bytes=500-599,0-9", 1000, Answer::parts, {{500, 600}, {0, 10}}},
        RangesCase{"overlapping_merged", "bytes=0-99,50-149,150-199", 1000, Answer::parts, {{0, 200}}},
        RangesCase{
            "merged_in_the_first_place", "bytes=900-949,0-9,20-29,5-25", 1000, Answer::parts, {{900, 950}, {0, 30}}},
        RangesCase{"a_late_range_joins_two", "bytes=10-19,100-109,0-9,20-99", 1000, Answer::parts, {{0, 110}}},
        RangesCase{"apart_by_a_byte_stay_apart", "bytes=10-19,0-8", 1000, Answer::parts, {{10, 20}, {0, 9}}},
        RangesCase{"empty_list_elements", "bytes=,0-0,,", 1000, Answer::parts, {{0, 1}}},
        RangesCase{"one_outside_left_out", "bytes=0-9,2000-3000", 1000, Answer::parts, {{0, 10}}},
        RangesCase{"sixteen_ranges", many_ranges(16), 1000, Answer::parts, many_parts(16)},
        // Not worth serving part by part: the whole file instead.
        RangesCase{"seventeen_ranges", many_ranges(17), 1000, Answer::whole, {}},
        RangesCase{"unknown_unit", "items=0-5", 1000, Answer::whole, {}},
        RangesCase{"no_unit", "0-5", 1000, Answer::whole, {}},
        RangesCase{"start_past_end", "bytes=1000-", 1000, Answer::unsatisfiable, {}},
        RangesCase{"zero_suffix", "bytes=-0", 1000, Answer::unsatisfiable, {}},
        RangesCase{"empty_file", "bytes=0-", 0, Answer::unsatisfiable, {}},
        RangesCase{"last_before_first", "bytes=5-1", 1000, Answer::unsatisfiable, {}},
        RangesCase{"signed_number", "bytes=+5-10", 1000, Answer::unsatisfiable, {}},
        RangesCase{"no_dash", "bytes=5", 1000, Answer::unsatisfiable, {}},
        RangesCase{"only_dash", "bytes=-", 1000, Answer::unsatisfiable, {}},
        RangesCase{"nothing_after_unit", "bytes=", 1000, Answer::unsatisfiable, {}},
        RangesCase{"one_malformed_among_good", "bytes=0-5,x-9", 1000, Answer::unsatisfiable, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
