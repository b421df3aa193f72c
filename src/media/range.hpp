#pragma once
// The Range header: /video's own reading, and RFC 9110's for /api/v1/file.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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

// What a Range header asks of a file, read as RFC 9110 says.
struct RangeRequest {
  enum class Answer {
    whole,          // no Range, a unit other than bytes, or more ranges than are worth serving: 200
    parts,          // 206 with `parts`: one, or several in a multipart/byteranges body
    unsatisfiable,  // a malformed bytes range, or none within the file: 416
  };
  Answer answer = Answer::whole;
  // Within the file, in the order asked for; those that overlap or touch merged into the
  // place of the first of them.
  std::vector<ByteRange> parts;
};

// Reads "bytes=0-99, 200-, -500" for a file of `size` bytes: first-last, first- and
// suffix (-length) ranges; ranges that start past the end are left out, ends past it cut.
RangeRequest read_ranges(std::string_view value, std::int64_t size);

}  // namespace media
