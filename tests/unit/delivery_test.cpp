// What a media route plans to send: 304, the whole file, ranges or 416, in each route's
// dialect of Range.
#include "media/delivery.hpp"
#include "http/message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Answer = media::Plan::Answer;
using media::RangeDialect;

constexpr std::int64_t size = 1000;
const media::Validators validators{"\"tag\"", 1700000000};

struct PlanCase {
  const char* name;
  RangeDialect dialect;
  http::verb method;
  std::vector<std::pair<http::field, std::string>> headers;
  std::optional<Answer> answer;  // nothing: the client's mistake (http::ClientError)
  std::vector<media::ByteRange> parts;
};

class PlanTest : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, PlansAsTheRouteReadsRange) {
  const auto& c = GetParam();
  http::Request request;
  request.message.method(c.method);
  for (const auto& [field, value] : c.headers) request.message.set(field, value);
  if (!c.answer) {
    EXPECT_THROW(media::plan_delivery(request, validators, size, c.dialect), http::ClientError);
    return;
  }
  const auto plan = media::plan_delivery(request, validators, size, c.dialect);
  EXPECT_EQ(plan.answer, *c.answer);
  ASSERT_EQ(plan.parts.size(), c.parts.size());
  for (std::size_t i = 0; i < c.parts.size(); ++i) {
    EXPECT_EQ(plan.parts[i].start, c.parts[i].start) << i;
    EXPECT_EQ(plan.parts[i].end, c.parts[i].end) << i;
  }
}

constexpr auto video = RangeDialect::video;
constexpr auto rfc = RangeDialect::rfc9110;
constexpr auto get = http::verb::get;
constexpr auto head = http::verb::head;
using F = http::field;

INSTANTIATE_TEST_SUITE_P(
    Values, PlanTest,
    testing::Values(
        PlanCase{"video_no_range", video, get, {}, Answer::whole, {{0, size}}},
        PlanCase{"video_empty_range", video, get, {{F::range, ""}}, Answer::whole, {{0, size}}},
        PlanCase{"video_one_range", video, get, {{F::range, "bytes=100-199"}}, Answer::parts, {{100, 200}}},
        PlanCase{"video_end_cut", video, get, {{F::range, "bytes=800-5000"}}, Answer::parts, {{800, size}}},
        PlanCase{"video_start_past_end", video, get, {{F::range, "bytes=1000-"}}, Answer::unsatisfiable, {}},
        PlanCase{"video_suffix_is_a_mistake", video, get, {{F::range, "bytes=-500"}}, std::nullopt, {}},
        PlanCase{"video_several_are_a_mistake", video, get, {{F::range, "bytes=0-1,5-9"}}, std::nullopt, {}},
        // /video reads a range for HEAD as for GET.
        PlanCase{"video_head_ranged", video, head, {{F::range, "bytes=100-199"}}, Answer::parts, {{100, 200}}},
        PlanCase{"rfc_no_range", rfc, get, {}, Answer::whole, {{0, size}}},
        PlanCase{"rfc_suffix", rfc, get, {{F::range, "bytes=-100"}}, Answer::parts, {{900, size}}},
        PlanCase{
            "rfc_several_in_order", rfc, get, {{F::range, "bytes=500-599, 0-9"}}, Answer::parts, {{500, 600}, {0, 10}}},
        PlanCase{"rfc_unknown_unit", rfc, get, {{F::range, "items=0-5"}}, Answer::whole, {{0, size}}},
        PlanCase{"rfc_malformed", rfc, get, {{F::range, "bytes=x-5"}}, Answer::unsatisfiable, {}},
        PlanCase{"rfc_head_has_no_ranges", rfc, head, {{F::range, "bytes=0-9"}}, Answer::whole, {{0, size}}},
        // Validators come before ranges; If-Range names the version a range is of.
        PlanCase{"known_version",
                 rfc,
                 get,
                 {{F::if_none_match, "\"tag\""}, {F::range, "bytes=0-9"}},
                 Answer::not_modified,
                 {}},
        PlanCase{"video_known_version", video, get, {{F::if_none_match, "W/\"tag\""}}, Answer::not_modified, {}},
        PlanCase{"if_range_this_version",
                 rfc,
                 get,
                 {{F::if_range, "\"tag\""}, {F::range, "bytes=0-9"}},
                 Answer::parts,
                 {{0, 10}}},
        PlanCase{"if_range_other_version",
                 video,
                 get,
                 {{F::if_range, "\"old\""}, {F::range, "bytes=0-9"}},
                 Answer::whole,
                 {{0, size}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
