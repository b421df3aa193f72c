/*
 * Makes control characters visible in text while the rest passes through byte for byte.
 * append_escaped copies runs of printable ASCII whole, then decodes one code point at a time and
 * asks needs_escape about it; escape_controls wraps it for callers that want a new string.
 */
#include "util/escape.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace util {
namespace {

// The general category covers C0, DEL and C1 alone; the separators and bidirectional controls
// belong to other categories and need tests of their own.
bool needs_escape(UChar32 c) {
  return u_charType(c) == U_CONTROL_CHAR || c == 0x2028 || c == 0x2029 || bidi_control(static_cast<char32_t>(c));
}

}  // namespace

bool bidi_control(char32_t c) { return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069); }

void append_escaped(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    // Printable ASCII, nearly every byte of a log line, is copied a run at a time.
    std::int32_t plain_end = i;
    while (plain_end < length && bytes[plain_end] >= 0x20 && bytes[plain_end] < 0x7f) ++plain_end;
    out.append(text.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(plain_end - i)));
    i = plain_end;
    if (i == length) break;
    const std::int32_t start = i;
    UChar32 c;
    // Moves i past the sequence and makes c negative if it is ill-formed, which is why `start` is
    // saved first.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // Not UTF-8: each byte of the ill-formed sequence as \xNN.
      for (auto at = start; at < i; ++at) out += fmt::format("\\x{:02x}", bytes[at]);
    } else if (!needs_escape(c)) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c <= 0xff) {
      // U+0085, stored as the two bytes c2 85, becomes the single escape \x85.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += fmt::format("\\u{:04x}", c);
    }
  }
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

}  // namespace util
