#pragma once
// Header values of the media answers built from what Telegram says about a file; nothing
// in them can break a header.

#include <string>
#include <string_view>

namespace media {

// "inline; filename=\"...\"" with the name quoted so that nothing in it can break the
// header, plus an RFC 6266 filename* (UTF-8, percent-encoded) for names that are not ASCII.
std::string content_disposition(std::string_view file_name);

// The Content-Type of a video: Telegram's MIME type when it is printable ASCII (so a line
// break in it cannot start a header of its own), else "application/octet-stream".
std::string video_content_type(std::string_view mime_type);

}  // namespace media
