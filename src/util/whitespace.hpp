#pragma once
// The whitespace of posts: where titles are cut and where share-link tails end.

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace util {

// The code points that count as whitespace: inclusive ranges, ascending. U+200B and
// U+FEFF are not among them.
inline constexpr auto whitespace_ranges = std::to_array<std::pair<char32_t, char32_t>>({
    {0x0009, 0x000D},
    {0x001C, 0x0020},
    {0x0085, 0x0085},
    {0x00A0, 0x00A0},
    {0x1680, 0x1680},
    {0x2000, 0x200A},
    {0x2028, 0x2029},
    {0x202F, 0x202F},
    {0x205F, 0x205F},
    {0x3000, 0x3000},
});

constexpr bool is_whitespace(char32_t c) {
  for (const auto& [first, last] : whitespace_ranges)
    if (c >= first && c <= last) return true;
  return false;
}

// Byte length of the UTF-8 character at `pos`; a byte that begins no well-formed
// character counts as one.
std::size_t char_length(std::string_view text, std::size_t pos);

// Byte length of the whitespace character at `pos`, or 0 when there is none there.
std::size_t whitespace_at(std::string_view text, std::size_t pos);

// `text` without leading and trailing whitespace.
std::string_view strip_whitespace(std::string_view text);

}  // namespace util
