#pragma once
// Header values of the media answers built from what Telegram says about a file; nothing
// in them can break a header.

#include <string>
#include <string_view>

namespace media {

// "inline; filename=\"...\"" with the name quoted so that nothing in it can break the
// header, plus an RFC 6266 filename* (UTF-8, percent-encoded) for names that are not ASCII.
std::string content_disposition(std::string_view file_name);

// The Content-Type of a media answer: Telegram's MIME type when a browser plays or shows
// it as media (video/*, audio/*, raster images) and it is one printable line, else
// "application/octet-stream". A post's text/html, image/svg+xml or the like would run its
// script as a page of tgate's origin.
std::string media_content_type(std::string_view mime_type);

}  // namespace media
