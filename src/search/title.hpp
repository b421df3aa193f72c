#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace search {

// The code points treated as whitespace when cutting titles and share-link tails:
// inclusive ranges, ascending.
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

struct MovieDescription {
    std::string title;        // " " when the text has no 名称：…描述： pair
    std::string description;  // empty then
};

// Reads "名称：<title><whitespace>描述：<description>" from a post's text.
// The title is the shortest text after the first 名称： that is followed by a
// whitespace run and 描述：; both parts are stripped of surrounding whitespace.
MovieDescription extract_movie_description(std::string_view text);

// `text` without leading and trailing whitespace (as in is_whitespace).
std::string_view strip_whitespace(std::string_view text);

}  // namespace search
