// The Range header parsers and the media header values: any header value and any file size
// give ranges inside the file (or an exception from /video's parser), and header values
// stay one printable line, media types only as tgate rebuilt them.
#include "fuzz_check.hpp"
#include "media/header_values.hpp"
#include "media/range.hpp"

#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

bool printable_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return true;
}

// A media type as tgate writes it: application/octet-stream, or a lower-case type/subtype
// of token characters with, where `charset` allows, one "; charset=" token; never a list,
// a quote or anything else of Telegram's text.
bool rebuilt_type(std::string_view type, bool charset) {
  constexpr std::string_view token = "abcdefghijklmnopqrstuvwxyz0123456789!#$%&'*+-.^_`|~";
  const auto parameter = type.find("; charset=");
  if (parameter != std::string_view::npos) {
    if (!charset) return false;
    const auto value = type.substr(parameter + 10);
    if (value.empty() || value.find_first_not_of(token) != std::string_view::npos) return false;
    type = type.substr(0, parameter);
  }
  const auto slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return false;
  return type.substr(0, slash).find_first_not_of(token) == std::string_view::npos &&
         type.substr(slash + 1).find_first_not_of(token) == std::string_view::npos;
}

// The filename="..." value of a Content-Disposition header, unquoted; the rest after it.
void check_disposition(std::string_view file_name) {
  const std::string header = media::content_disposition(file_name);
  FUZZ_CHECK(printable_ascii(header));
  constexpr std::string_view opening = "inline; filename=\"";
  FUZZ_CHECK(header.starts_with(opening));
  std::string name;
  std::size_t i = opening.size();
  for (; i < header.size() && header[i] != '"'; ++i) {
    if (header[i] == '\\') ++i;
    FUZZ_CHECK(i < header.size());
    name += header[i];
  }
  FUZZ_CHECK(i < header.size());
  const std::string_view rest = std::string_view(header).substr(i + 1);
  FUZZ_CHECK(rest.empty() || rest.starts_with("; filename*=UTF-8''"));
  // An ASCII name without control characters, and short enough, comes back as it was;
  // none is longer than 200 characters.
  if (printable_ascii(file_name) && file_name.size() <= 200) FUZZ_CHECK(name == file_name && rest.empty());
  FUZZ_CHECK(name.size() <= 200);
}

// RFC 9110's reading: parts only when it answers with parts, each inside the file, with a
// gap between any two, and never more than are worth serving.
void check_ranges(std::string_view value, std::int64_t file_size) {
  using Answer = media::RangeRequest::Answer;
  const auto request = media::read_ranges(value, file_size);
  if (request.answer != Answer::parts) {
    FUZZ_CHECK(request.parts.empty());
    return;
  }
  FUZZ_CHECK(!request.parts.empty() && request.parts.size() <= 16);
  for (std::size_t i = 0; i < request.parts.size(); ++i) {
    const auto& part = request.parts[i];
    FUZZ_CHECK(0 <= part.start && part.start < part.end && part.end <= file_size);
    // No two parts overlap or touch, whatever their order.
    for (std::size_t j = 0; j < i; ++j)
      FUZZ_CHECK(request.parts[j].end < part.start || part.end < request.parts[j].start);
  }
}

// /api/v1/file's type: shown inline only as media, else an attachment whose type no
// browser runs as a page.
void check_file_type(std::string_view mime_type) {
  const auto type = media::file_type(mime_type);
  FUZZ_CHECK(printable_ascii(type.content_type));
  FUZZ_CHECK(rebuilt_type(type.content_type, true));
  // A comma or a quote is never read past: such a type goes out as bytes.
  if (mime_type.find_first_of(",\"") != std::string_view::npos)
    FUZZ_CHECK(type.content_type == "application/octet-stream");
  if (type.disposition == media::Disposition::shown_inline)
    FUZZ_CHECK(type.content_type == media::media_content_type(mime_type) &&
               type.content_type != "application/octet-stream");
  std::string lower = type.content_type.substr(0, type.content_type.find(';'));
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!lower.empty() && (lower.back() == ' ' || lower.back() == '\t')) lower.pop_back();
  // The types browsers render as a page or run as a script.
  for (std::string_view active : {"text/html", "application/xhtml+xml", "image/svg+xml", "text/xml", "application/xml",
                                  "text/javascript", "application/javascript"})
    FUZZ_CHECK(lower != active);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first eight bytes are the file size, the rest the header value.
  std::int64_t file_size = 0;
  if (size >= sizeof file_size) {
    std::memcpy(&file_size, data, sizeof file_size);
    data += sizeof file_size;
    size -= sizeof file_size;
  }
  const std::string_view value = fuzz::text_of(data, size);

  try {
    const auto range = media::parse_range(value, file_size);
    // Pieces are split at "-", so no number in them is negative.
    FUZZ_CHECK(range.start >= 0);
    FUZZ_CHECK(range.end <= file_size);
    if (media::satisfiable(range, file_size)) {
      FUZZ_CHECK(range.start < range.end);
      FUZZ_CHECK(range.end <= file_size);
    }
  } catch (const std::invalid_argument&) {
  }

  check_ranges(value, file_size);
  check_disposition(value);
  check_file_type(value);
  const std::string type = media::media_content_type(value);
  FUZZ_CHECK(printable_ascii(type));
  FUZZ_CHECK(rebuilt_type(type, false));
  // What passes is media a browser will not run as a page.
  std::string lower = type.substr(0, type.find(';'));
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool image = lower.starts_with("image/");
  FUZZ_CHECK(type == "application/octet-stream" || lower.starts_with("video/") || lower.starts_with("audio/") ||
             (image && lower.find("svg") == std::string::npos && lower.find("xml") == std::string::npos));
  return 0;
}
