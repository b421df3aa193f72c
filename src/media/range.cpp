#include "media/range.hpp"

#include "app/parse_int.hpp"
#include "app/split.hpp"

#include <boost/algorithm/string/erase.hpp>

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

namespace media {
namespace {

constexpr const char* unit_prefix = "bytes=";

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// RFC 5987 attr-char: what filename* may carry without percent-encoding.
bool is_attr_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::int64_t range_number(std::string_view piece, std::string_view value) {
  auto number = app::parse_int(piece);
  if (!number) throw std::invalid_argument(fmt::format("Range value does not parse: {}", value));
  return *number;
}

}  // namespace

ByteRange parse_range(std::string_view value, std::int64_t size) {
  const std::string rest = boost::algorithm::erase_all_copy(std::string(value), unit_prefix);
  const auto pieces = app::split(rest, '-');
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

std::string video_content_type(std::string_view mime_type) {
  constexpr std::string_view fallback = "application/octet-stream";
  if (mime_type.empty()) return std::string(fallback);
  for (char c : mime_type) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_control(byte) || byte >= 0x80) return std::string(fallback);
  }
  return std::string(mime_type);
}

}  // namespace media
