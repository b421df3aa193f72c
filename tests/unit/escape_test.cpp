#include "util/escape.hpp"

#include <gtest/gtest.h>

namespace {

TEST(EscapeControls, WritesControlsAndBytesThatAreNotUtf8AsEscapesAndKeepsEverythingElse) {
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"plain text, 名称：标题 €", "plain text, 名称：标题 €"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[2Jclear\x7f", "\\x1b[2Jclear\\x7f"},
      {"next line \u0085 and \u2028 and \u2029", "next line \\x85 and \\u2028 and \\u2029"},
      // Not UTF-8: each byte of it as \xNN, the characters around it kept.
      {"\xff\xc3", "\\xff\\xc3"},
      {"a\xe4\xb8"
       "b\xc3\xa9",
       "a\\xe4\\xb8"
       "b\u00e9"},
      // Bidirectional controls would show "gpj.exe" as "exe.jpg" in a terminal.
      {"clip\u202egpj.exe", "clip\\u202egpj.exe"},
      {"\u202a\u202b\u202c\u202d \u2066\u2067\u2068\u2069",
       "\\u202a\\u202b\\u202c\\u202d \\u2066\\u2067\\u2068\\u2069"},
      // Marks that only hint a direction stay.
      {"\u200e\u200f", "\u200e\u200f"},
      // Backslashes stay as they are: only real control characters change.
      {"C:\\path\\n", "C:\\path\\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::escape_controls(c.text), c.escaped) << c.text;
}

}  // namespace
