#include "media/range.hpp"

#include "util/parse_int.hpp"
#include "util/split.hpp"

#include <boost/algorithm/string/erase.hpp>

#include <fmt/format.h>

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

}  // namespace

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
