/*
 * Walks text with ICU's U8_NEXT, one character per step: valid_utf8 stops at the first malformed
 * one, while repaired_utf8 copies the good ones and replaces the rest.
 */
#include "util/utf8.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace util {

bool valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string repaired_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::string out;
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    // Moves i on by at least one byte even when c is negative, so the loop ends.
    U8_NEXT(bytes, i, length, c);
    if (c < 0)
      out += "\uFFFD";
    else
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

}  // namespace util
