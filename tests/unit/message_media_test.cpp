// Which file of a message's media /down and /video read.
#include "media/message_media.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <optional>
#include <string>

namespace media {
namespace {

// Throws, and so fails the test, when the text is not valid JSON or its root is not an object.
boost::json::object parse(std::string_view json) { return boost::json::parse(json).as_object(); }

// One message content and what both lookups must find in it. The ids are separate because
// media_file_of takes more kinds of message than video_of: the document with id 8 is expected from
// the first and nullopt from the second, though its type is video/mp4.
struct MediaCase {
  const char* name;
  std::string content;                   // JSON of the message's content
  std::optional<std::int32_t> file_id;   // media_file_of
  std::optional<std::int32_t> video_id;  // video_of
  // Left out in two rows: for the text message, which has no file, and for the video whose content
  // names no media type.
  std::string mime_type = "";            // media_file_of's media type
};

class MessageMediaTest : public testing::TestWithParam<MediaCase> {};

TEST_P(MessageMediaTest, FindsTheFile) {
  const auto message = parse(R"({"@type":"message","id":1048576,"content":)" + GetParam().content + "}");
  const auto file = media_file_of(message);
  const auto video = video_of(message);
  // Compared as optionals, so a file missing where one is due fails as a mismatch instead of a
  // null dereference.
  EXPECT_EQ(file ? std::optional(file->file.id) : std::nullopt, GetParam().file_id);
  EXPECT_EQ(file ? file->mime_type : "", GetParam().mime_type);
  EXPECT_EQ(video ? std::optional(video->file.id) : std::nullopt, GetParam().video_id);
}

// In the first row the areas are 5400, 921600 and 76800, so the choice must go by area, not by
// position. In the second, 122222222222222222 times 720 is about 8.8e19, past the 64-bit limit of
// about 1.8e19; a wrapped signed product would be negative and lose to 921600. In the third, 2^62
// times -4 is -2^64, which must lose. The lambda turns each row's name into a test name, so names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Messages, MessageMediaTest,
    testing::Values(
        MediaCase{"largest_photo_size",
                  R"({"@type":"messagePhoto","photo":{"sizes":[{"width":90,"height":60,"photo":{"id":1}},
                      {"width":1280,"height":720,"photo":{"id":2}},{"width":320,"height":240,"photo":{"id":3}}]}})",
                  2, std::nullopt, "image/jpeg"},
        // Widths and heights whose product does not fit in 64 bits still compare by their
        // true area.
        MediaCase{"photo_area_beyond_64_bits",
                  R"({"@type":"messagePhoto","photo":{"sizes":[{"width":1280,"height":720,"photo":{"id":1}},
                      {"width":"122222222222222222","height":720,"photo":{"id":2}}]}})",
                  2, std::nullopt, "image/jpeg"},
        MediaCase{"negative_photo_area_beyond_64_bits",
                  R"({"@type":"messagePhoto","photo":{"sizes":[{"width":1280,"height":720,"photo":{"id":1}},
                      {"width":"4611686018427387904","height":-4,"photo":{"id":2}}]}})",
                  1, std::nullopt, "image/jpeg"},
        MediaCase{"video", R"({"@type":"messageVideo","video":{"mime_type":"video/mp4","video":{"id":5}}})", 5, 5,
                  "video/mp4"},
        MediaCase{"video_without_media_type", R"({"@type":"messageVideo","video":{"video":{"id":5}}})", 5, 5},
        MediaCase{"animation",
                  R"({"@type":"messageAnimation","animation":{"mime_type":"video/mp4","animation":{"id":7}}})", 7, 7,
                  "video/mp4"},
        MediaCase{"document_not_a_video",
                  R"({"@type":"messageDocument","document":{"mime_type":"application/pdf","document":{"id":6}}})", 6,
                  std::nullopt, "application/pdf"},
        // A document is no video whatever its media type says.
        MediaCase{"video_document_not_a_video",
                  R"({"@type":"messageDocument","document":{"mime_type":"video/mp4","document":{"id":8}}})", 8,
                  std::nullopt, "video/mp4"},
        MediaCase{"video_note_not_a_video",
                  R"({"@type":"messageVideoNote","video_note":{"length":8,"video":{"id":9}}})", 9, std::nullopt,
                  "video/mp4"},
        // Stickers name their format, not a media type.
        MediaCase{"sticker",
                  R"({"@type":"messageSticker","sticker":{"format":{"@type":"stickerFormatWebp"},"sticker":{"id":4}}})",
                  4, std::nullopt, "image/webp"},
        MediaCase{"voice_note",
                  R"({"@type":"messageVoiceNote","voice_note":{"mime_type":"audio/ogg","voice":{"id":3}}})", 3,
                  std::nullopt, "audio/ogg"},
        MediaCase{"text", R"({"@type":"messageText","text":{"text":"x"}})", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace media
