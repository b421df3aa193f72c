#include "media/range.hpp"

#include "app/parse_int.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

namespace media {
namespace {

constexpr std::string_view unit_prefix = "bytes=";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// RFC 5987 attr-char: what filename* may carry without percent-encoding.
bool is_attr_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string without_unit(std::string_view value) {
  std::string rest;
  for (std::size_t at = 0; at < value.size();) {
    if (value.substr(at, unit_prefix.size()) == unit_prefix) {
      at += unit_prefix.size();
    } else {
      rest += value[at];
      ++at;
    }
  }
  return rest;
}

std::vector<std::string_view> split_at_dash(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto dash = text.find('-');
    pieces.push_back(text.substr(0, dash));
    if (dash == std::string_view::npos) return pieces;
    text.remove_prefix(dash + 1);
  }
}

std::int64_t range_number(std::string_view piece, std::string_view value) {
  auto number = parse_integer(piece);
  if (!number) throw std::invalid_argument(fmt::format("Range value does not parse: {}", value));
  return *number;
}

}  // namespace

std::optional<std::int64_t> parse_integer(std::string_view text) {
  if (auto value = app::parse_int(text)) return value;
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

ByteRange parse_range(std::string_view value, std::int64_t size) {
  const std::string rest = without_unit(value);
  const auto pieces = split_at_dash(rest);
  if (pieces.size() < 2) throw std::invalid_argument(fmt::format("Range value has no \"-\": {}", value));
  ByteRange range{range_number(pieces[0], value), size};
  if (!pieces[1].empty()) {
    const auto last = range_number(pieces[1], value);
    // min(last + 1, size), without overflowing at the largest value.
    range.end = last >= size - 1 ? size : last + 1;
  }
  return range;
}

bool satisfiable(const ByteRange& range, std::int64_t size) { return range.start < size && range.start < range.end; }

std::string content_disposition(std::string_view file_name) {
  std::string fallback;
  bool ascii = true;
  for (char c : file_name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      ascii = false;
      // One "_" per character: lead bytes count, continuation bytes do not.
      if (byte >= 0xc0) fallback += '_';
    } else if (is_control(byte)) {
      fallback += '_';
    } else {
      if (c == '"' || c == '\\') fallback += '\\';
      fallback += c;
    }
  }
  std::string header = "inline; filename=\"" + fallback + "\"";
  if (ascii) return header;
  header += "; filename*=UTF-8''";
  for (char c : file_name) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_control(byte)) header += '_';
    else if (is_attr_char(byte)) header += c;
    else header += fmt::format("%{:02X}", byte);
  }
  return header;
}

}  // namespace media
