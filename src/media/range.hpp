#pragma once
// The Range header of /video.

#include <cstdint>
#include <optional>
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

}  // namespace media
