/*
 * Finds the one file a TDLib message carries by walking its JSON: content, then the media object,
 * then the file inside it. The content's "@type" selects the field names to follow, and a missing
 * step on the way ends in nothing instead of an exception. Photos take a separate path, because
 * their file has to be picked from a list of sizes. The file name is built last, from the result
 * of that walk.
 */
#include "media/message_media.hpp"

#include "telegram/fields.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

namespace media {
namespace {

namespace json = boost::json;

// Gives a pointer into `message`, so the message must outlive it; null when the content is absent
// or of another type.
const json::object* content_of(const json::object& message, std::string_view type) {
  auto* content = telegram::object_field(message, "content");
  return content && telegram::text_field(*content, "@type") == type ? content : nullptr;
}

// The media object (content[field]) and its file (media[file_field]).
std::optional<std::pair<const json::object*, telegram::FileState>> media_of(const json::object& message,
                                                                            std::string_view content_type,
                                                                            std::string_view field,
                                                                            std::string_view file_field) {
  // Each step runs only if the one before gave an object, so one null check at the end covers all
  // three.
  auto* content = content_of(message, content_type);
  auto* media = content ? telegram::object_field(*content, field) : nullptr;
  auto* file = media ? telegram::object_field(*media, file_field) : nullptr;
  if (!file) return std::nullopt;
  return std::make_pair(media, telegram::file_state(*file));
}

// Width times height of a photo size, exact for any two 64-bit integers a malformed
// answer may hold (their product does not always fit in 64 bits).
__int128 area_of(const json::object& size) {
  // The cast widens the first factor, so the multiplication itself is done in 128 bits; casting
  // the finished product would come too late.
  return static_cast<__int128>(telegram::integer_field(size, "width")) * telegram::integer_field(size, "height");
}

// Compares sizes by area first and by file size when areas are equal: 1280x720 (921600) beats
// 320x240 (76800) whatever their bytes.
std::optional<telegram::FileState> largest_photo(const json::object& message) {
  auto* content = content_of(message, "messagePhoto");
  auto* photo = content ? telegram::object_field(*content, "photo") : nullptr;
  auto* sizes = photo ? telegram::array_field(*photo, "sizes") : nullptr;
  if (!sizes) return std::nullopt;
  // Stays empty when no entry has a file. The starting measure of -1 lets a size with zero area
  // and zero bytes still be chosen.
  std::optional<telegram::FileState> best;
  std::pair<__int128, std::int64_t> best_measure{-1, -1};
  for (const auto& entry : *sizes) {
    if (!entry.is_object()) continue;
    auto* file = telegram::object_field(entry.as_object(), "photo");
    if (!file) continue;
    auto state = telegram::file_state(*file);
    const std::pair measure{area_of(entry.as_object()), state.size};
    // Strictly greater, so of two equal measures the earlier entry stays.
    if (measure > best_measure) {
      best_measure = measure;
      best = std::move(state);
    }
  }
  return best;
}

// An absent or unknown format gives an empty type, which later means a name without extension.
std::string sticker_type(const json::object& sticker) {
  auto* format = telegram::object_field(sticker, "format");
  const auto type = format ? telegram::text_field(*format, "@type") : std::string();
  if (type == "stickerFormatWebp") return "image/webp";
  if (type == "stickerFormatWebm") return "video/webm";
  if (type == "stickerFormatTgs") return "application/x-tgsticker";
  return "";
}

}  // namespace

std::optional<Video> video_of(const json::object& message) {
  // Only these two carry a video: a document is never one, whatever its media type, and a
  // round video note is not one either.
  static constexpr std::array<std::array<std::string_view, 3>, 2> kinds{{
      {"messageVideo", "video", "video"},
      {"messageAnimation", "animation", "animation"},
  }};
  for (const auto& [content_type, field, file_field] : kinds)
    if (auto media = media_of(message, content_type, field, file_field))
      return Video{media->second, telegram::text_field(*media->first, "mime_type"),
                   telegram::text_field(*media->first, "file_name")};
  return std::nullopt;
}

// A photo without a usable size falls through to the table, where no row matches messagePhoto, so
// the result is nothing.
std::optional<MediaFile> media_file_of(const json::object& message) {
  // Photos have no media type of their own: Telegram serves every size as JPEG.
  if (auto photo = largest_photo(message)) return MediaFile{std::move(*photo), "image/jpeg", "", "photo"};
  static constexpr std::array<std::array<std::string_view, 3>, 7> kinds{{
      {"messageDocument", "document", "document"},
      {"messageAnimation", "animation", "animation"},
      {"messageAudio", "audio", "audio"},
      {"messageVoiceNote", "voice_note", "voice"},
      {"messageSticker", "sticker", "sticker"},
      {"messageVideoNote", "video_note", "video"},
      {"messageVideo", "video", "video"},
  }};
  // A message has one content type, so at most one row can match and their order does not matter.
  for (const auto& [content_type, field, file_field] : kinds) {
    auto media = media_of(message, content_type, field, file_field);
    if (!media) continue;
    const auto& object = *media->first;
    std::string mime_type = telegram::text_field(object, "mime_type");
    // Round video notes are MP4 and stickers name their format instead of a media type.
    if (field == "video_note") mime_type = "video/mp4";
    // Replaces whatever mime_type the sticker object held, even with an empty string.
    if (field == "sticker") mime_type = sticker_type(object);
    // `object` refers to the message's JSON, not to `media`, so it can still be read after the
    // move. `field` views a string literal, so `kind` stays valid after the return.
    return MediaFile{std::move(media->second), std::move(mime_type), telegram::text_field(object, "file_name"), field};
  }
  return std::nullopt;
}

// A voice note of type audio/ogg without a name in message 42 becomes "voice_note_42.ogg".
std::string file_name_of(const MediaFile& media, std::int64_t message_id) {
  if (!media.file_name.empty()) return media.file_name;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> extensions{{
      {"image/jpeg", ".jpg"},
      {"video/mp4", ".mp4"},
      {"audio/ogg", ".ogg"},
      {"audio/mpeg", ".mp3"},
      {"image/webp", ".webp"},
      {"video/webm", ".webm"},
      {"application/x-tgsticker", ".tgs"},
      {"image/png", ".png"},
  }};
  // Stays empty for a type that matches no row exactly, so the name then ends with the message id.
  std::string_view extension;
  for (const auto& [type, ending] : extensions)
    if (media.mime_type == type) extension = ending;
  return fmt::format("{}_{}{}", media.kind, message_id, extension);
}

}  // namespace media
