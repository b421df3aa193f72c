/*
 * Reads decimal integers, clamping at the 64-bit limits instead of failing. parse_digits checks a
 * stricter form first and leaves the conversion to parse_int.
 */
#include "util/parse_int.hpp"
#include "util/parse_digits.hpp"

#include <charconv>

namespace util {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::int64_t> parse_int(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // One sign is gone by now, so "+-5" fails here on its second, as does a lone "-".
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  constexpr std::uint64_t max_positive = static_cast<std::uint64_t>(INT64_MAX);
  // A negative number may be one larger in magnitude: 9223372036854775808 fits with a minus sign
  // and saturates without one.
  if (error == std::errc::result_out_of_range || magnitude > max_positive + (negative ? 1 : 0))
    return negative ? INT64_MIN : INT64_MAX;
  // Negating while unsigned keeps the magnitude of INT64_MIN from overflowing.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> parse_digits(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return parse_int(text);
}

}  // namespace util
