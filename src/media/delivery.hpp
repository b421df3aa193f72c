#pragma once
// How a media route delivers a file it has found: the plan (304, 416, the whole file or
// some ranges, read in the route's dialect of Range), the first bytes waited for before
// any header goes out, and the body streamed from TDLib's copy as it downloads.

#include "api/failure.hpp"
#include "async/asio.hpp"
#include "http/message.hpp"
#include "media/file_stream.hpp"
#include "media/range.hpp"
#include "media/store.hpp"
#include "media/validators.hpp"
#include "telegram/client.hpp"
#include "telegram/files.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace media {

// When the media disk is full and nothing can be deleted to make room: a client may try
// again this many seconds later, when other streams have ended and their copies can go.
constexpr std::int64_t full_disk_retry_after_s = 30;

// How a route reads Range: /video's own way (parse_range: one range, the unit removed
// wherever it stands, a malformed value the client's mistake), or RFC 9110's (read_ranges:
// several ranges, a malformed value ignored or unsatisfiable). Only RFC 9110 leaves HEAD
// without ranges.
enum class RangeDialect { video, rfc9110 };

struct Plan {
  enum class Answer { not_modified, whole, parts, unsatisfiable };
  Answer answer = Answer::whole;
  // whole: the file; parts: the ranges in the order asked for; else none.
  std::vector<ByteRange> parts;
  // The Range value the plan read, when one applied.
  std::optional<std::string> range;
};

// What to send of a file of `size` bytes. Throws http::ClientError for a Range value the
// video dialect cannot read.
Plan plan_delivery(const http::Request& request, const Validators& validators, std::int64_t size, RangeDialect dialect);

// A file's first part, its first bytes on disk: the stream to read on, or why the download
// failed before any byte (no_space with retry_after, flood_wait, telegram_timeout,
// telegram_error; the log line, rate-limited, names the directory of a full disk).
// Cancellation goes on up.
struct FirstBytes {
  std::shared_ptr<FileStream> stream;
  std::optional<api::Failure> failure;
};
async::awaitable<FirstBytes> first_bytes(Store& store, telegram::Client& client, const telegram::FileState& file,
                                         ByteRange part, std::string_view what);

// Sends the rest of `stream` to `writer`, a step at a time, so that the download learns
// where the reader is. Leaving early (the client has gone, the download failed) ends the
// read, which cancels the download when nobody else reads the file.
async::awaitable<void> send_stream(FileStream& stream, http::BodyWriter& writer);

// The body of a multipart/byteranges answer: before each part its boundary and headers,
// after the last the closing boundary.
struct Multipart {
  std::string content_type;
  std::vector<std::string> heads;
  std::string tail;
  std::uint64_t length = 0;
};
Multipart multipart_of(const std::vector<ByteRange>& parts, std::string_view type, std::int64_t size);

// "0-99,200-299": the parts as a log line names them.
std::string ranges_text(const std::vector<ByteRange>& parts);

// "bytes 0-99/1000".
std::string content_range(const ByteRange& part, std::int64_t size);

}  // namespace media
