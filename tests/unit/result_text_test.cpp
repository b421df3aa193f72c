/*
 * Checks how get_all_messages_text turns a channel's messages into one line of text: the channel
 * name, "$$$", then entries of link, "$$" and title joined by "##". Links are taken from a
 * message's search text and titles from its display text. A link already found anywhere in the
 * text written so far is skipped along with its title.
 */
#include "search/result_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace search {
namespace {

// Used to build result_cases during static initialization, which runs from top to bottom within a
// file, so these must stay defined above that table.
const std::string quark_a = "https://pan.quark.cn/s/a1";
const std::string quark_b = "https://pan.quark.cn/s/b2";
const std::string cloud = "https://cloud.189.cn/t/c3（访问码：x9）";

// A post whose text carries the title and whose search text carries `links`.
Message post(std::int64_t id, const std::string& title, const std::string& links) {
  // The title runs from its label to the description label on the next line. The id also appears
  // in the search text, which must not make it a link.
  return {id, "名称：" + title + "\n描述：一部电影", "message\n" + std::to_string(id) + "\n" + links + "\n"};
}

struct ResultCase {
  const char* name;
  // When set, each link is followed by "@" and the id of its message, as in "@7" before the "$$".
  bool pic;
  std::string channel;
  std::vector<Message> messages;
  std::string expected;
};

// Makes a failure show the case's name instead of a dump of its bytes. The test library finds it
// by argument type, so it must stay in the same namespace as ResultCase.
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class ResultTextTest : public testing::TestWithParam<ResultCase> {};

TEST_P(ResultTextTest, WritesTheChannelText) {
  const ResultCase& c = GetParam();
  EXPECT_EQ(get_all_messages_text(c.pic, c.channel, c.messages), c.expected);
}

// Skipping goes by substring, so order matters: after a link ending in "a1bc", one ending in "a1"
// is already contained and disappears with title B, while the reverse order keeps both. A channel
// name or an earlier title holding the link hides it too. Text without a title label gives a
// single blank as title, but a label with nothing after it gives an empty one.
const ResultCase result_cases[] = {
    {"no_messages", false, "频道", {}, "频道$$$"},
    {"no_links", true, "频道", {{7, "名称：A\n描述：B", "no links here"}}, "频道$$$"},
    {"one_link", false, "ch", {post(7, "A", quark_a)}, "ch$$$" + quark_a + "$$A"},
    {"one_link_pic", true, "ch", {post(7, "A", quark_a)}, "ch$$$" + quark_a + "@7$$A"},
    {"two_messages",
     false,
     "ch",
     {post(7, "A", quark_a), post(9, "B", cloud)},
     "ch$$$" + quark_a + "$$A##" + cloud + "$$B"},
    {"two_messages_pic",
     true,
     "ch",
     {post(7, "A", quark_a), post(9, "B", cloud)},
     "ch$$$" + quark_a + "@7$$A##" + cloud + "@9$$B"},
    {"two_links_share_title_and_id",
     true,
     "ch",
     {post(7, "A", quark_a + " " + quark_b)},
     "ch$$$" + quark_a + "@7$$A##" + quark_b + "@7$$A"},
    {"large_id", true, "ch", {post(123456789012, "A", quark_a)}, "ch$$$" + quark_a + "@123456789012$$A"},
    {"channel_name_as_given",
     false,
     "  My $$ Channel  ",
     {post(1, "A", quark_a)},
     "  My $$ Channel  $$$" + quark_a + "$$A"},

    // De-duplication by substring of the text written so far.
    {"same_link_twice_in_message", false, "ch", {post(7, "A", quark_a + " " + quark_a)}, "ch$$$" + quark_a + "$$A"},
    {"same_link_in_two_messages",
     true,
     "ch",
     {post(7, "A", quark_a), post(9, "B", quark_a)},
     "ch$$$" + quark_a + "@7$$A"},
    {"shorter_prefix_link_after_longer",
     false,
     "ch",
     {post(7, "A", quark_a + "bc"), post(9, "B", quark_a)},
     "ch$$$" + quark_a + "bc$$A"},
    {"longer_link_after_shorter",
     false,
     "ch",
     {post(7, "A", quark_a), post(9, "B", quark_a + "bc")},
     "ch$$$" + quark_a + "$$A##" + quark_a + "bc$$B"},
    {"link_in_channel_name",
     false,
     "资源 " + quark_a + " 频道",
     {post(7, "A", quark_a), post(9, "B", quark_b)},
     "资源 " + quark_a + " 频道$$$" + quark_b + "$$B"},
    {"link_in_earlier_title",
     false,
     "ch",
     {post(7, quark_b, quark_a), post(9, "B", quark_b)},
     "ch$$$" + quark_a + "$$" + quark_b},

    // Titles are written as they are.
    {"no_title_is_blank",
     false,
     "ch",
     {{7, "no labels", quark_a}, {8, "", quark_b}},
     "ch$$$" + quark_a + "$$ ##" + quark_b + "$$ "},
    {"empty_title",
     false,
     "ch",
     {{7, "名称：\n描述：x", quark_a}, {8, "名称： 描述：x", quark_b}},
     "ch$$$" + quark_a + "$$##" + quark_b + "$$"},
    {"markers_in_title", false, "ch", {post(7, "A$$B##C", quark_a)}, "ch$$$" + quark_a + "$$A$$B##C"},
    {"title_ending_in_hashes", false, "ch", {post(7, "A##", quark_a)}, "ch$$$" + quark_a + "$$A##"},
    {"multi_line_title", false, "ch", {post(7, "第一行\n第二行", quark_a)}, "ch$$$" + quark_a + "$$第一行\n第二行"},
    {"links_only_from_search_text",
     false,
     "ch",
     {{7, "名称：A\n描述：" + quark_b, quark_a}},
     "ch$$$" + quark_a + "$$A"},
};
// Case names become test names unchanged, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(ResultText, ResultTextTest, testing::ValuesIn(result_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace search
