/*
 * Checks how a title and a description are cut out of labelled text, and which code points count
 * as whitespace along the way. A table of cases drives one parameterised test, which runs the
 * extraction once per row and compares both resulting fields. Two further tests loop over a
 * handwritten list of code points, first as characters to strip from the ends, then as separators
 * in front of the description label.
 */
#include "search/title.hpp"
#include "util/whitespace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace search {
namespace {

using util::strip_whitespace;

struct TitleCase {
  // Becomes the test name suffix, so it must be unique in the table and use only letters, digits
  // and underscores.
  const char* name;
  std::string text;
  std::string title;
  std::string description;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TitleCase; without it, failures would show the raw bytes of the struct.
void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }

class TitleTest : public testing::TestWithParam<TitleCase> {};

TEST_P(TitleTest, ExtractsTitleAndDescription) {
  const MovieDescription got = extract_movie_description(GetParam().text);
  EXPECT_EQ(got.title, GetParam().title);
  EXPECT_EQ(got.description, GetParam().description);
}

// A title of " " means no match, while "" means both labels matched with nothing between them. In
// "名称：A描述：B\n描述：C" the first 描述： follows A directly, so the title runs on to the one after the
// newline and becomes "A描述：B".
const TitleCase title_cases[] = {
    // No usable label pair: the title is a single blank.
    {"empty_text", "", " ", ""},
    {"no_labels", "流浪地球 https://pan.quark.cn/s/a", " ", ""},
    {"no_description_label", "名称：流浪地球\n简介：科幻", " ", ""},
    {"description_label_before_title_label", "描述：科幻\n名称：流浪地球", " ", ""},
    {"no_whitespace_before_description", "名称：流浪地球描述：科幻", " ", ""},
    {"ascii_colons", "名称:流浪地球\n描述:科幻", " ", ""},
    {"zero_width_space_is_no_separator", "名称：流浪地球\u200b描述：科幻", " ", ""},
    {"bom_is_no_separator", "名称：流浪地球\ufeff描述：科幻", " ", ""},

    // Matches.
    {"basic", "名称：流浪地球\n描述：科幻", "流浪地球", "科幻"},
    {"text_around", "【资源】\n名称：流浪地球 2\n\n描述：科幻片。\n链接：x\n", "流浪地球 2", "科幻片。\n链接：x"},
    {"stripped", "名称：  流浪地球 \t\r\n描述：  科幻  \n\n", "流浪地球", "科幻"},
    {"empty_title", "名称：\n描述：科幻", "", "科幻"},
    {"empty_description", "名称：流浪地球 描述：", "流浪地球", ""},
    {"multi_line_title", "名称：第一行\n第二行\n描述：x", "第一行\n第二行", "x"},
    {"inner_whitespace_kept", "名称：A B\n C 描述：D", "A B\n C", "D"},
    {"shortest_title", "名称：A\n描述：B\n描述：C", "A", "B\n描述：C"},
    {"glued_description_label_in_title", "名称：A描述：B\n描述：C", "A描述：B", "C"},
    {"first_title_label_used", "名称：A 名称：B\n描述：C", "A 名称：B", "C"},
    {"ideographic_space_separator", "名称：\u3000流浪地球\u3000描述：科幻\u3000", "流浪地球", "科幻"},
    {"nbsp_and_line_separator", "名称：\u00a0A\u00a0\u2028描述：\u2029B\u00a0", "A", "B"},
    {"nel_and_file_separator", "名称：A\u0085描述：B\x1c", "A", "B"},
    {"zero_width_space_kept", "名称：\u200bA\u200b\n描述：\ufeffB", "\u200bA\u200b", "\ufeffB"},
    {"markers_kept", "名称：A$$B##\n描述：x##", "A$$B##", "x##"},
};
INSTANTIATE_TEST_SUITE_P(Title, TitleTest, testing::ValuesIn(title_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// All 29 whitespace code points, written out here independently of the library's table.
const std::vector<std::string> whitespace_code_points = {
    "\t",     "\n",     "\v",     "\f",     "\r",     "\x1c",   "\x1d",   "\x1e",   "\x1f",   " ",
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

TEST(TitleWhitespace, StripsEveryWhitespaceCodePointAndNothingElse) {
  std::string all;
  for (const std::string& space : whitespace_code_points) all += space;
  EXPECT_EQ(strip_whitespace(all + "x" + all), "x");
  EXPECT_EQ(strip_whitespace(all), "");
  for (const std::string other : {"\u200b", "\ufeff", "\u180e", "\u00ad", "\x1b", "\u2060", "\u3001"})
    EXPECT_EQ(strip_whitespace(" " + other + " "), other);
}

TEST(TitleWhitespace, EveryWhitespaceCodePointSeparatesTheDescription) {
  // Expecting "A" covers two things: a code point that did not separate would give " ", and one
  // left unstripped would trail the A.
  for (const std::string& space : whitespace_code_points)
    EXPECT_EQ(extract_movie_description("名称：A" + space + "描述：B").title, "A") << space;
}

}  // namespace
}  // namespace search
