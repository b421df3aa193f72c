#include "media/range.hpp"

#include "util/parse_int.hpp"
#include "util/split.hpp"

#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

namespace media {
namespace {

constexpr const char* unit_prefix = "bytes=";

std::int64_t range_number(std::string_view piece, std::string_view value) {
  auto number = util::parse_int(piece);
  if (!number) throw std::invalid_argument(fmt::format("Range value does not parse: {}", value));
  return *number;
}

// More ranges than this in one request are answered with the whole file: serving many
// small parts costs more than it saves, and is a known way to make a server work hard.
constexpr std::size_t most_parts = 16;

// RFC 9110's 1*DIGIT; beyond 64 bits saturates (no file reaches it). Nothing when it is
// empty or holds anything but digits.
std::optional<std::int64_t> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
      return std::numeric_limits<std::int64_t>::max();
    value = value * 10 + digit;
  }
  return value;
}

// One range of the list within a file of `size` bytes: nothing when it does not parse (the
// whole header is then unsatisfiable); an empty range when it lies past the end.
std::optional<ByteRange> read_one(std::string_view item, std::int64_t size) {
  const auto dash = item.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first_text = item.substr(0, dash);
  const auto last_text = item.substr(dash + 1);
  if (first_text.empty()) {
    // A suffix: the last N bytes.
    const auto length = digits(last_text);
    if (!length) return std::nullopt;
    return ByteRange{size - std::min(*length, size), size};
  }
  const auto first = digits(first_text);
  if (!first) return std::nullopt;
  if (last_text.empty()) return ByteRange{std::min(*first, size), size};
  const auto last = digits(last_text);
  if (!last || *last < *first) return std::nullopt;
  // min(last + 1, size), without overflowing at the largest last.
  return ByteRange{std::min(*first, size), *last < size ? *last + 1 : size};
}

// The ranges in the order asked for, those that overlap or touch merged into the place of
// the first of them (RFC 9110, 14.1.2: a client may rely on the order it asked for). At
// most a few: merging pair by pair costs nothing.
std::vector<ByteRange> coalesced(std::vector<ByteRange> parts) {
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < parts.size() && !merged; ++i)
      for (std::size_t j = i + 1; j < parts.size() && !merged; ++j)
        if (parts[i].start <= parts[j].end && parts[j].start <= parts[i].end) {
          parts[i] = {std::min(parts[i].start, parts[j].start), std::max(parts[i].end, parts[j].end)};
          parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(j));
          merged = true;
        }
  }
  return parts;
}

}  // namespace

RangeRequest read_ranges(std::string_view value, std::int64_t size) {
  const auto equals = value.find('=');
  const auto unit = boost::algorithm::trim_copy(std::string(value.substr(0, equals)));
  // A unit this server does not know (or no unit at all) is ignored, as RFC 9110 asks.
  if (equals == std::string_view::npos || !boost::algorithm::iequals(unit, "bytes")) return {};
  RangeRequest request{RangeRequest::Answer::unsatisfiable, {}};
  std::size_t items = 0;
  for (auto item : util::split(value.substr(equals + 1), ',')) {
    const auto trimmed = boost::algorithm::trim_copy(std::string(item));
    if (trimmed.empty()) continue;  // a list may hold empty elements
    const auto range = read_one(trimmed, size);
    if (!range) return {RangeRequest::Answer::unsatisfiable, {}};
    ++items;
    if (range->start < range->end) request.parts.push_back(*range);
  }
  if (items > most_parts) return {};
  if (request.parts.empty()) return request;
  return {RangeRequest::Answer::parts, coalesced(std::move(request.parts))};
}

ByteRange parse_range(std::string_view value, std::int64_t size) {
  const std::string rest = boost::algorithm::erase_all_copy(std::string(value), unit_prefix);
  const auto pieces = util::split(rest, '-');
  if (pieces.size() < 2) throw std::invalid_argument(fmt::format("Range value has no \"-\": {}", value));
  ByteRange range{range_number(pieces[0], value), size};
  if (!pieces[1].empty()) {
    const auto last = range_number(pieces[1], value);
    // min(last + 1, size), without overflowing at the largest last or the smallest size.
    range.end = last < size ? last + 1 : size;
  }
  return range;
}

bool satisfiable(const ByteRange& range, std::int64_t size) { return range.start < size && range.start < range.end; }

}  // namespace media
