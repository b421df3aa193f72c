// Reading TDLib's JSON objects: for any JSON the field readers, the message text, the
// search text and the media readers return (or throw the project's errors), never crash;
// what they read agrees with the object.
#include "fuzz_check.hpp"
#include "media/message_media.hpp"
#include "search/message_text.hpp"
#include "telegram/error.hpp"
#include "telegram/fields.hpp"
#include "telegram/files.hpp"

#include <boost/json/parse.hpp>

#include <stdexcept>
#include <string>

namespace json = boost::json;

namespace {

// Every field reader on every field of the object and of the objects below it.
void read_fields(const json::object& object, int depth) {
  for (const auto& field : object) {
    const std::string_view key = field.key();
    const json::value& value = field.value();
    const std::string text = telegram::text_field(object, key);
    if (value.is_string())
      FUZZ_CHECK(text == value.get_string());
    else
      FUZZ_CHECK(text.empty());
    const std::int64_t number = telegram::integer_field(object, key);
    if (value.is_int64()) FUZZ_CHECK(number == value.get_int64());
    FUZZ_CHECK(telegram::flag_field(object, key) == (value.is_bool() && value.get_bool()));
    FUZZ_CHECK((telegram::object_field(object, key) != nullptr) == value.is_object());
    if (value.is_object() && depth < 8) read_fields(value.get_object(), depth + 1);
  }
  FUZZ_CHECK(telegram::integer_field(object, "\x01missing") == 0);
}

void read_message(const json::object& message) {
  read_fields(message, 0);
  const std::string text = search::message_text(message);
  const std::string rendering = search::search_text(message);
  FUZZ_CHECK(rendering.find(text) != std::string::npos);

  const auto video = media::video_of(message);
  const auto file = media::media_file_of(message);
  if (video) {
    FUZZ_CHECK(file && file->file.id == video->file.id);
    const auto content_type = telegram::text_field(*telegram::object_field(message, "content"), "@type");
    FUZZ_CHECK(content_type == "messageVideo" || content_type == "messageAnimation");
  }
  telegram::file_state(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code error;
  const json::value value = json::parse(fuzz::text_of(data, size), error);
  if (error) return 0;
  try {
    if (value.is_object()) read_message(value.as_object());
    // A list of messages, as TDLib's search answers hold them.
    if (value.is_array())
      for (const auto& element : value.as_array())
        if (element.is_object()) read_message(element.as_object());
  } catch (const telegram::TdError&) {
  } catch (const telegram::InvalidSession&) {
  }
  return 0;
}
