#include "util/escape.hpp"

#include <gtest/gtest.h>

namespace {

TEST(EscapeControls, WritesControlCharactersAsEscapesAndKeepsEverythingElse) {
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"plain text, 名称：标题 €", "plain text, 名称：标题 €"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[2Jclear\x7f", "\\x1b[2Jclear\\x7f"},
      {"next line \u0085 and \u2028 and \u2029", "next line \\x85 and \\u2028 and \\u2029"},
      // Not UTF-8: left alone (no viewer reads a lone byte as a line end).
      {"\xff\xc3", "\xff\xc3"},
      // Backslashes stay as they are: only real control characters change.
      {"C:\\path\\n", "C:\\path\\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::escape_controls(c.text), c.escaped) << c.text;
}

}  // namespace
