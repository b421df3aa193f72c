#pragma once
// Numbers and header values of the media endpoints.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace media {

// Bytes [start, end) of a video.
struct ByteRange {
  std::int64_t start;
  std::int64_t end;
};

// A Range header value read the service's way: every "bytes=" removed, the rest split at
// "-"; start = the first piece; end = the smaller of the second piece + 1 and `size`, or
// `size` when the second piece is empty; further pieces are ignored. Throws
// std::invalid_argument when there is no "-" or a piece is not an integer.
ByteRange parse_range(std::string_view value, std::int64_t size);

// Whether the range names bytes of a video of `size` bytes (else: 416).
bool satisfiable(const ByteRange& range, std::int64_t size);

// "inline; filename=\"...\"" with the name quoted so that nothing in it can break the
// header, plus an RFC 6266 filename* (UTF-8, percent-encoded) for names that are not ASCII.
std::string content_disposition(std::string_view file_name);

// The Content-Type of a video: Telegram's MIME type when it is printable ASCII (so a line
// break in it cannot start a header of its own), else "application/octet-stream".
std::string video_content_type(std::string_view mime_type);

}  // namespace media
