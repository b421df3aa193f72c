#include "media/header_values.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>

namespace media {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// RFC 5987 attr-char: what filename* may carry without percent-encoding.
constexpr boost::urls::grammar::lut_chars attr_chars(
    "abcdefghijklmnopqrstuvwxyz"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "0123456789!#$&+-.^_`|~");

// RFC 9110 token characters: what a type and a subtype consist of.
constexpr std::string_view token_chars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'*+-.^_`|~";

// Image types that browsers decode as pictures and never run: no SVG, no XML.
constexpr std::string_view raster_images[] = {"jpeg", "pjpeg", "png", "apng",     "gif",
                                              "webp", "avif",  "bmp", "x-ms-bmp", "tiff",
                                              "heic", "heif",  "jxl", "x-icon",   "vnd.microsoft.icon"};

constexpr std::string_view octet_stream = "application/octet-stream";

// A media type's type and subtype, lower-cased, its parameters left out.
struct Essence {
  std::string type;
  std::string subtype;
};

// Nothing when the type is not one printable ASCII line of the form token/token.
std::optional<Essence> essence_of(std::string_view mime_type) {
  for (char c : mime_type) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_control(byte) || byte >= 0x80) return std::nullopt;
  }
  std::string essence(mime_type.substr(0, mime_type.find(';')));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.pop_back();
  for (auto& c : essence) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto slash = essence.find('/');
  if (slash == std::string::npos) return std::nullopt;
  Essence parts{essence.substr(0, slash), essence.substr(slash + 1)};
  if (parts.type.empty() || parts.subtype.empty() || parts.type.find_first_not_of(token_chars) != std::string::npos ||
      parts.subtype.find_first_not_of(token_chars) != std::string::npos)
    return std::nullopt;
  return parts;
}

// Types a browser renders as a page or runs as a script, whatever the disposition says
// to browsers that ignore it.
bool runs_as_document(std::string_view type, std::string_view subtype) {
  constexpr std::string_view scripted[] = {"html", "xhtml+xml", "xml", "javascript", "ecmascript", "x-javascript"};
  return type == "multipart" || type == "message" || subtype.ends_with("+xml") ||
         std::find(std::begin(scripted), std::end(scripted), subtype) != std::end(scripted);
}

}  // namespace

std::string content_disposition(std::string_view file_name, Disposition disposition) {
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
  std::string header = (disposition == Disposition::attachment ? "attachment" : "inline");
  header += "; filename=\"" + fallback + "\"";
  if (ascii) return header;
  return header + "; filename*=UTF-8''" + boost::urls::encode(visible, attr_chars);
}

std::string media_content_type(std::string_view mime_type) {
  const auto essence = essence_of(mime_type);
  if (!essence) return std::string(octet_stream);
  const auto [type, subtype] = *essence;
  const bool media = type == "video" || type == "audio" ||
                     (type == "image" && std::find(std::begin(raster_images), std::end(raster_images), subtype) !=
                                             std::end(raster_images));
  return media ? std::string(mime_type) : std::string(octet_stream);
}

FileType file_type(std::string_view mime_type) {
  auto media = media_content_type(mime_type);
  if (media != octet_stream) return {std::move(media), Disposition::shown_inline};
  const auto essence = essence_of(mime_type);
  if (!essence || runs_as_document(essence->type, essence->subtype))
    return {std::string(octet_stream), Disposition::attachment};
  return {std::string(mime_type), Disposition::attachment};
}

}  // namespace media
