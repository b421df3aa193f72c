#pragma once

#include <string_view>
#include <vector>

namespace util {

// The pieces between every occurrence of `separator`, empty pieces kept: "a,,b" gives
// "a", "", "b" and "" gives one empty piece. The pieces view `text`.
inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// `text` without the blanks and tabs around it (HTTP's optional whitespace around the
// elements of a list or a parameter).
inline std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace util
