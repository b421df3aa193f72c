#include "media/header_values.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>

namespace media {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// RFC 5987 attr-char: what filename* may carry without percent-encoding.
constexpr boost::urls::grammar::lut_chars attr_chars(
    "abcdefghijklmnopqrstuvwxyz"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "0123456789!#$&+-.^_`|~");

}  // namespace

std::string content_disposition(std::string_view file_name) {
  std::string fallback;
  std::string visible;  // the name with control characters as "_"
  bool ascii = true;
  for (char c : file_name) {
    const auto byte = static_cast<unsigned char>(c);
    visible += is_control(byte) ? '_' : c;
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
  return header + "; filename*=UTF-8''" + boost::urls::encode(visible, attr_chars);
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
