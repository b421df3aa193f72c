/*
 * Decodes UTF-8 with ICU and tests code points against whitespace_ranges. Lengths are in bytes, so
 * they can be added to positions in the string. strip_whitespace goes forwards with whitespace_at
 * and backwards with decode_before, and returns a view into the caller's text.
 */
#include "util/whitespace.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace util {
namespace {

const std::uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// ICU decodes the character at `pos`; malformed UTF-8 gives a negative code point.
std::pair<UChar32, std::size_t> decode_at(std::string_view text, std::size_t pos) {
  auto offset = static_cast<std::int32_t>(pos);
  UChar32 c;
  // The byte at offset is read without a bounds check, so pos must be below text.size().
  U8_NEXT(bytes_of(text), offset, static_cast<std::int32_t>(text.size()), c);
  return {c, static_cast<std::size_t>(offset) - pos};
}

// The character that ends right before `end`, and its byte length.
std::pair<UChar32, std::size_t> decode_before(std::string_view text, std::size_t end) {
  auto offset = static_cast<std::int32_t>(end);
  UChar32 c;
  U8_PREV(bytes_of(text), 0, offset, c);
  return {c, end - static_cast<std::size_t>(offset)};
}

// Malformed bytes are never whitespace, so stripping stops at them.
bool whitespace_code_point(UChar32 c) { return c >= 0 && is_whitespace(static_cast<char32_t>(c)); }

}  // namespace

std::size_t char_length(std::string_view text, std::size_t pos) { return decode_at(text, pos).second; }

std::size_t whitespace_at(std::string_view text, std::size_t pos) {
  const auto [c, length] = decode_at(text, pos);
  return whitespace_code_point(c) ? length : 0;
}

std::string_view strip_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto length = whitespace_at(text, begin);
    if (length == 0) break;
    begin += length;
  }
  std::size_t end = text.size();
  // U+00A0, "a" and a blank take 4 bytes: begin is 2, end drops to 3, and "a" remains. In
  // all-whitespace text begin has reached the end, which leaves an empty view.
  while (end > begin) {
    const auto [c, length] = decode_before(text, end);
    if (!whitespace_code_point(c)) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

}  // namespace util
