#include "media/header_values.hpp"

#include "util/escape.hpp"
#include "util/split.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>

#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <optional>

namespace media {
namespace {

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

// A file name longer than this many characters is cut, its extension (when it has one of
// at most max_extension_characters) kept: a post's name can be any length, a header line
// cannot.
constexpr std::size_t max_name_characters = 200;
constexpr std::size_t max_extension_characters = 16;

// A media type as tgate rebuilds it: type and subtype lower-cased, and of its parameters
// only a charset. The answer never carries Telegram's text itself.
struct Essence {
  std::string type;
  std::string subtype;
  std::string charset;  // empty when none was given

  std::string text() const { return type + "/" + subtype + (charset.empty() ? "" : "; charset=" + charset); }
};

bool is_token(std::string_view text) { return !text.empty() && text.find_first_not_of(token_chars) == text.npos; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// RFC 9110's media-type, strictly: token "/" token, then "; name=value" parameters whose
// values are tokens. Nothing for anything else: a comma (a list of types, of which a
// browser may take the last), a quote (a quoted value may hide one), a control or
// non-ASCII byte, or a piece that is not a token.
std::optional<Essence> essence_of(std::string_view mime_type) {
  if (mime_type.find_first_of(",\"\\") != mime_type.npos) return std::nullopt;
  auto pieces = util::split(mime_type, ';');
  for (auto& piece : pieces) piece = util::trim_blanks(piece);
  const auto slash = pieces.front().find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Essence essence{lower(pieces.front().substr(0, slash)), lower(pieces.front().substr(slash + 1)), {}};
  if (!is_token(essence.type) || !is_token(essence.subtype)) return std::nullopt;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;  // "type/subtype;" and ";;" are allowed
    const auto equals = pieces[i].find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const auto name = pieces[i].substr(0, equals);
    const auto value = pieces[i].substr(equals + 1);
    if (!is_token(name) || !is_token(value)) return std::nullopt;
    if (lower(name) == "charset") essence.charset = lower(value);
  }
  return essence;
}

// Types a browser renders as a page or runs as a script, whatever the disposition says
// to browsers that ignore it.
bool runs_as_document(std::string_view type, std::string_view subtype) {
  constexpr std::string_view scripted[] = {"html", "xhtml+xml", "xml", "javascript", "ecmascript", "x-javascript"};
  return type == "multipart" || type == "message" || subtype.ends_with("+xml") ||
         std::find(std::begin(scripted), std::end(scripted), subtype) != std::end(scripted);
}

// A file name as a browser may show and save it: control characters as "_", the
// bidirectional controls that make "gpj.exe" look like "exe.jpg" dropped, bytes that are
// not UTF-8 as U+FFFD, and at most max_name_characters characters, the extension kept.
std::string shown_file_name(std::string_view file_name) {
  std::u32string characters;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(file_name.data());
  const auto length = static_cast<std::int32_t>(file_name.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xfffd;
    if (util::bidi_control(c)) continue;
    characters += static_cast<char32_t>(c < 0x20 || c == 0x7f ? '_' : c);
  }
  if (characters.size() > max_name_characters) {
    const auto dot = characters.rfind(U'.');
    const auto extension_length = dot == std::u32string::npos ? 0 : characters.size() - dot;
    const auto extension = extension_length <= max_extension_characters
                               ? characters.substr(characters.size() - extension_length)
                               : std::u32string();
    characters = characters.substr(0, max_name_characters - extension.size()) + extension;
  }
  std::string name;
  for (const char32_t c : characters) {
    std::uint8_t buffer[U8_MAX_LENGTH];
    std::int32_t used = 0;
    U8_APPEND_UNSAFE(buffer, used, static_cast<UChar32>(c));
    name.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(used));
  }
  return name;
}

}  // namespace

std::string content_disposition(std::string_view file_name, Disposition disposition) {
  const auto name = shown_file_name(file_name);
  std::string fallback;
  bool ascii = true;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      ascii = false;
      // One "_" per character: lead bytes count, continuation bytes do not.
      if (byte >= 0xc0) fallback += '_';
    } else {
      if (c == '"' || c == '\\') fallback += '\\';
      fallback += c;
    }
  }
  std::string header = (disposition == Disposition::attachment ? "attachment" : "inline");
  header += "; filename=\"" + fallback + "\"";
  if (ascii) return header;
  return header + "; filename*=UTF-8''" + boost::urls::encode(name, attr_chars);
}

std::string media_content_type(std::string_view mime_type) {
  const auto essence = essence_of(mime_type);
  if (!essence) return std::string(octet_stream);
  const auto& [type, subtype, charset] = *essence;
  const bool media = type == "video" || type == "audio" ||
                     (type == "image" && std::find(std::begin(raster_images), std::end(raster_images), subtype) !=
                                             std::end(raster_images));
  // Media need no parameters: a player reads the codecs from the file itself.
  return media ? type + "/" + subtype : std::string(octet_stream);
}

FileType file_type(std::string_view mime_type) {
  auto media = media_content_type(mime_type);
  if (media != octet_stream) return {std::move(media), Disposition::shown_inline};
  const auto essence = essence_of(mime_type);
  if (!essence || runs_as_document(essence->type, essence->subtype))
    return {std::string(octet_stream), Disposition::attachment};
  return {essence->text(), Disposition::attachment};
}

}  // namespace media
