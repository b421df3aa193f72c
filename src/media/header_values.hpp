#pragma once
// Header values of the media answers built from what Telegram says about a file; nothing
// in them can break a header.

#include <string>
#include <string_view>

namespace media {

enum class Disposition { shown_inline, attachment };

// "inline; filename=\"...\"" (or "attachment; ...") with the name quoted so that nothing
// in it can break the header, plus an RFC 6266 filename* (UTF-8, percent-encoded) for
// names that are not ASCII.
std::string content_disposition(std::string_view file_name, Disposition disposition = Disposition::shown_inline);

// The Content-Type of a media answer: Telegram's MIME type when a browser plays or shows
// it as media (video/*, audio/*, raster images) and it is one printable line, else
// "application/octet-stream". A post's text/html, image/svg+xml or the like would run its
// script as a page of tgate's origin.
std::string media_content_type(std::string_view mime_type);

// How /api/v1/file sends a file of any kind: media (as media_content_type passes them)
// shown inline; any other type only as an attachment, a browser saves it and never shows
// it: its own type when it is inert, application/octet-stream for the types a browser runs
// as a document or script (HTML, XML, SVG, JavaScript) and for malformed ones.
struct FileType {
  std::string content_type;
  Disposition disposition;
};
FileType file_type(std::string_view mime_type);

}  // namespace media
