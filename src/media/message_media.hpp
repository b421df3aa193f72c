#pragma once
// What media a TDLib message carries.

#include "telegram/files.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace media {

// A message's video: messageVideo or messageAnimation only (a document of any media type
// and a round video note are not videos). Media type and file name as Telegram gives them,
// possibly empty.
struct Video {
  telegram::FileState file;
  std::string mime_type;
  std::string file_name;
};
std::optional<Video> video_of(const boost::json::object& message);

// The file of a message's media: the largest size of a photo, or the file of a document,
// animation, audio, voice note, sticker, video note or video, with its media type and
// file name (either possibly empty: not every kind has them). Nothing for other messages.
struct MediaFile {
  telegram::FileState file;
  std::string mime_type;
  std::string file_name;
  std::string_view kind;  // "photo", "document", "video", ...: names files without a name
};
std::optional<MediaFile> media_file_of(const boost::json::object& message);

// The file's own name, or for files Telegram gives none (photos, voice and video notes,
// stickers) "{kind}_{message id}" with the extension of its media type.
std::string file_name_of(const MediaFile& media, std::int64_t message_id);

}  // namespace media
