#include "search/title.hpp"

#include <cstddef>

namespace search {
namespace {

constexpr std::string_view title_label = "名称：";
constexpr std::string_view description_label = "描述：";
constexpr std::string_view no_title = " ";

// The whitespace set is a fixed list of code points, so a small UTF-8 reader is
// enough here; no regex or locale is involved.

// Byte length of the whitespace code point starting at `pos`, or 0 if there is none.
std::size_t whitespace_at(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const std::size_t left = s.size() - pos;
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return is_whitespace(b0) ? 1 : 0;
    if (b0 >= 0xC0 && b0 < 0xE0 && left >= 2) {
        const char32_t c = (char32_t(b0 & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
        return (byte(pos + 1) & 0xC0) == 0x80 && c >= 0x80 && is_whitespace(c) ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 < 0xF0 && left >= 3) {
        const char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(byte(pos + 1) & 0x3F) << 6) |
                           (byte(pos + 2) & 0x3F);
        return (byte(pos + 1) & 0xC0) == 0x80 && (byte(pos + 2) & 0xC0) == 0x80 && c >= 0x800 &&
                       is_whitespace(c)
                   ? 3 : 0;
    }
    return 0;  // four-byte sequences hold no whitespace
}

// Byte length of the whitespace code point ending right before `end`, or 0.
std::size_t whitespace_before(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len)
        if (whitespace_at(s, end - len) == len) return len;
    return 0;
}

// Byte length of the (possibly multi-byte) character starting at `pos`.
std::size_t char_length(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    std::size_t len = b0 < 0xC0 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    return len <= s.size() - pos ? len : 1;
}

}  // namespace

std::string_view strip_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t len = whitespace_at(text, begin);
        if (len == 0) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t len = whitespace_before(text, end);
        if (len == 0) break;
        end -= len;
    }
    return text.substr(begin, end - begin);
}

MovieDescription extract_movie_description(std::string_view text) {
    const std::size_t label = text.find(title_label);
    if (label == std::string_view::npos) return {std::string(no_title), {}};
    const std::size_t title_begin = label + title_label.size();

    // The title ends where the first whitespace run that is directly followed by
    // 描述： begins; every run that is not is part of the title.
    std::size_t pos = title_begin;
    while (pos < text.size()) {
        std::size_t run_end = pos;
        while (run_end < text.size()) {
            const std::size_t len = whitespace_at(text, run_end);
            if (len == 0) break;
            run_end += len;
        }
        if (run_end == pos) {
            pos += char_length(text, pos);
            continue;
        }
        if (text.substr(run_end).starts_with(description_label)) {
            const auto title = text.substr(title_begin, pos - title_begin);
            const auto description = text.substr(run_end + description_label.size());
            return {std::string(strip_whitespace(title)), std::string(strip_whitespace(description))};
        }
        pos = run_end;
    }
    return {std::string(no_title), {}};
}

}  // namespace search
