#include "search/link_pattern.hpp"

#include "util/whitespace.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace search {
namespace {

// PCRE2's caseless matching folds U+017F to s and U+212A to k, but not the dotted
// and dotless I to i, so every literal i is written out as this class.
constexpr std::string_view letter_i = "[iI\\x{130}\\x{131}]";

// A share id character: a Unicode letter or number, or "_" (not \w, whose meaning
// moves with PCRE2 options and versions). Some ids also take "-". The ASCII letters and
// digits, already in \p{L} and \p{N}, are listed too so that PCRE2 settles them from a
// bitmap instead of a Unicode property lookup; their case partners (U+017F, U+212A)
// are letters as well, so the set stays the same.
constexpr std::string_view word_char = "[0-9A-Za-z_\\p{L}\\p{N}]";
constexpr std::string_view word_or_dash_char = "[0-9A-Za-z_\\-\\p{L}\\p{N}]";

bool is_ascii_alnum(char c) {
  const char lower = static_cast<char>(c | 0x20);
  return (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'z');
}

// `text` as regex text matching it literally.
std::string literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == 'i' || c == 'I')
      out += letter_i;
    else if (static_cast<unsigned char>(c) < 0x80 && !is_ascii_alnum(c))
      out += {'\\', c};
    else
      out += c;
  }
  return out;
}

std::string optional(const std::string& regex) { return "(?:" + regex + ")?"; }

std::string one_or_more(std::string_view regex) { return std::string(regex) + "+"; }

// Class body of the whitespace code points, for use inside [...].
std::string whitespace_class_body() {
  std::string out;
  const auto hex = [](char32_t c) { return fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(c)); };
  for (const auto& [first, last] : util::whitespace_ranges)
    out += first == last ? hex(first) : hex(first) + "-" + hex(last);
  return out;
}

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

struct CompiledPattern {
  std::unique_ptr<pcre2_code, CodeDeleter> code;
  bool jit = false;
};

const CompiledPattern& compiled() {
  static const CompiledPattern compiled = [] {
    const std::string regex = link_regex(link_families());
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    CompiledPattern result;
    result.code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(regex.data()), regex.size(),
                                    PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_ANCHORED, &error, &error_offset,
                                    nullptr));
    if (!result.code) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      throw std::logic_error("link pattern does not compile at offset " + std::to_string(error_offset) + ": " +
                             reinterpret_cast<const char*>(message));
    }
    // Without JIT support the interpreter still gives the same answers.
    result.jit = pcre2_jit_compile(result.code.get(), PCRE2_JIT_COMPLETE) == 0;
    return result;
  }();
  return compiled;
}

pcre2_match_data* thread_match_data() {
  thread_local const std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(compiled().code.get(), nullptr));
  return data.get();
}

bool equals_http(std::string_view text, std::size_t pos) {
  constexpr char lower = 0x20;
  return pos + 4 <= text.size() && (text[pos] | lower) == 'h' && (text[pos + 1] | lower) == 't' &&
         (text[pos + 2] | lower) == 't' && (text[pos + 3] | lower) == 'p';
}

constexpr std::string_view scheme_end = "://";
constexpr std::string_view long_s = "\u017F";

// Where a scheme ending right before the "://" at `colon` would begin, or npos.
// The scheme's h, t and p fold only to ASCII; its s may also be U+017F.
std::size_t scheme_start(std::string_view text, std::size_t colon) {
  std::size_t s_length = 0;
  if (colon >= 1 && (text[colon - 1] | 0x20) == 's')
    s_length = 1;
  else if (colon >= long_s.size() && text.substr(colon - long_s.size(), long_s.size()) == long_s)
    s_length = long_s.size();
  if (colon < s_length + 4) return std::string_view::npos;
  const std::size_t start = colon - s_length - 4;
  return equals_http(text, start) ? start : std::string_view::npos;
}

// The ASCII whitespace bytes as a bit set over 0..63. ASCII bytes are whole characters
// in UTF-8, so cutting text at one splits no character.
constexpr std::uint64_t ascii_whitespace_bits = [] {
  std::uint64_t bits = 0;
  for (char32_t c = 0; c < 64; ++c)
    if (util::is_whitespace(c)) bits |= std::uint64_t{1} << c;
  return bits;
}();

// Length of the well-formed UTF-8 character at `pos`, or 0 when there is none. ICU's
// decoder refuses overlong forms, surrogates and values above U+10FFFF (RFC 3629).
std::size_t multibyte_length(std::string_view s, std::size_t pos) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data() + pos);
  const auto left = static_cast<std::int32_t>(std::min<std::size_t>(s.size() - pos, U8_MAX_LENGTH));
  std::int32_t length = 0;
  UChar32 c;
  U8_NEXT(bytes, length, left, c);
  return c < 0 ? 0 : static_cast<std::size_t>(length);
}

// Where a match attempt from `pos` may look: up to the first ASCII whitespace byte (a
// link holds no whitespace) or the first byte that is not well-formed UTF-8, whichever
// comes first. The text before it is valid UTF-8, so PCRE2 need not check it again.
std::size_t candidate_window_end(std::string_view s, std::size_t pos) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t high_bits = 0x8080808080808080;
  while (pos < s.size()) {
    // Skip eight printable ASCII bytes at a time: no high bit set and no byte below 0x21.
    std::uint64_t word;
    while (pos + sizeof word <= s.size()) {
      std::memcpy(&word, s.data() + pos, sizeof word);
      if ((word & high_bits) != 0 || ((word - ones * 0x21) & ~word & high_bits) != 0) break;
      pos += sizeof word;
    }
    if (pos >= s.size()) break;
    const auto byte = static_cast<unsigned char>(s[pos]);
    if (byte < 0x80) {
      if (byte < 64 && (ascii_whitespace_bits >> byte) & 1) return pos;
      ++pos;
      continue;
    }
    const std::size_t length = multibyte_length(s, pos);
    if (length == 0) return pos;
    pos += length;
  }
  return s.size();
}

}  // namespace

// The configuration: which hosts serve which kind of share link. Families are tried in
// this order at each position.
const std::vector<LinkFamily>& link_families() {
  static const std::vector<LinkFamily> families = [] {
    const std::string id = one_or_more(word_char);
    const std::string dashed_id = one_or_more(word_or_dash_char);
    const std::string code_tail = "[^#" + whitespace_class_body() + "]*";
    return std::vector<LinkFamily>{
        {{"pan.quark.cn", "drive.uc.cn", "www.alipan.com", "www.aliyundrive.com"},
         literal("/s/") + id + optional(literal("?public=1"))},
        {{"115.com", "115cdn.com", "anxia.com"}, literal("/s/") + id + literal("?password=") + id},
        {{"caiyun.139.com"}, literal("/m/i?") + id},
        {{"cloud.189.cn"}, literal("/t/") + id + optional(literal("（访问码：") + id + literal("）"))},
        {{"www.123pan.com", "www.123pan.cn", "www.123684.com", "www.123865.com", "www.123912.com", "www.123592.com"},
         literal("/s/") + dashed_id + optional(literal("?提取码:") + code_tail)},
    };
  }();
  return families;
}

std::string link_regex(const std::vector<LinkFamily>& families) {
  std::string regex = "https?://(?:";
  for (std::size_t f = 0; f < families.size(); ++f) {
    if (f > 0) regex += '|';
    regex += "(?:";
    for (std::size_t h = 0; h < families[f].hosts.size(); ++h) {
      if (h > 0) regex += '|';
      regex += literal(families[f].hosts[h]);
    }
    regex += ")" + families[f].path;
  }
  return regex + ")";
}

const pcre2_code* pattern() { return compiled().code.get(); }

std::vector<std::string_view> find_links(std::string_view search_text) {
  std::vector<std::string_view> links;
  const CompiledPattern& p = compiled();
  pcre2_match_data* data = thread_match_data();

  // A link can only begin four to six bytes before a "://", so the scan jumps from one
  // "://" to the next and tries the anchored pattern where a scheme ends there, on a
  // window of text that is known to be valid UTF-8.
  std::size_t resume = 0;      // links never overlap: none begins before this
  std::size_t window_end = 0;  // end of the window of the latest candidate
  std::size_t colon = 0;
  while ((colon = search_text.find(scheme_end, colon)) != std::string_view::npos) {
    const std::size_t start = scheme_start(search_text, colon);
    colon += 1;
    if (start == std::string_view::npos || start < resume) continue;
    // A window reaching past this start covers it too.
    if (start >= window_end) window_end = candidate_window_end(search_text, start);

    const auto* subject = reinterpret_cast<PCRE2_SPTR>(search_text.data() + start);
    const int rc = p.jit ? pcre2_jit_match(p.code.get(), subject, window_end - start, 0, 0, data, nullptr)
                         : pcre2_match(p.code.get(), subject, window_end - start, 0, PCRE2_NO_UTF_CHECK, data, nullptr);
    if (rc < 0) continue;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    links.push_back(search_text.substr(start, ovector[1]));
    resume = start + ovector[1];
  }
  return links;
}

}  // namespace search
