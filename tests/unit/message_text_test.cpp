/*
 * Checks two ways of turning a message into text, and how its channel id is worked out.
 * message_text gives the plain text from the one field that fits the content's type, while
 * search_text flattens the whole message so that find_links can also pick up links a reader does
 * not see written out. The messages are JSON literals parsed in the tests.
 */
#include "search/message_text.hpp"
#include "search/link_pattern.hpp"
#include "telegram/chats.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <string>
#include <vector>

namespace search {
namespace {

boost::json::object parse(std::string_view json) { return boost::json::parse(json).as_object(); }

struct TextCase {
  const char* name;
  std::string content;  // JSON of the message's content
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in TextCase's namespace;
// without it a failing case would be printed as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class MessageTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(MessageTextTest, ReadsThePlainText) {
  const auto message = parse(R"({"@type":"message","id":1048576,"content":)" + GetParam().content + "}");
  EXPECT_EQ(message_text(message), GetParam().text);
}

// Gives each type the same caption, so only @type can change the result. The \n in the raw string
// is a JSON escape that parsing turns into a real line break.
std::string captioned(const char* type) {
  return std::string(R"({"@type":")") + type +
         R"(","caption":{"@type":"formattedText","text":"名称：A\n描述：B","entities":[]}})";
}

// The type picks the field: text for messageText, caption for the six media types here. A field
// that belongs to the other group is ignored, and content that is not an object gives an empty
// text, not an exception.
const TextCase text_cases[] = {
    {"text",
     R"({"@type":"messageText","text":{"@type":"formattedText","text":"hello \"x\"\n世界",)"
     R"("entities":[{"@type":"textEntity","offset":0,"length":5,"type":{"@type":"textEntityTypeBold"}}]}})",
     "hello \"x\"\n世界"},
    {"photo", captioned("messagePhoto"), "名称：A\n描述：B"},
    {"video", captioned("messageVideo"), "名称：A\n描述：B"},
    {"document", captioned("messageDocument"), "名称：A\n描述：B"},
    {"animation", captioned("messageAnimation"), "名称：A\n描述：B"},
    {"audio", captioned("messageAudio"), "名称：A\n描述：B"},
    {"voice_note", captioned("messageVoiceNote"), "名称：A\n描述：B"},
    {"caption_of_other_type", captioned("messageSticker"), ""},
    {"photo_without_caption", R"({"@type":"messagePhoto"})", ""},
    {"text_of_captioned_type", R"({"@type":"messagePhoto","text":{"text":"x"}})", ""},
    {"caption_of_text_type", R"({"@type":"messageText","caption":{"text":"x"}})", ""},
    {"not_an_object", R"("messageText")", ""},
};
INSTANTIATE_TEST_SUITE_P(MessageText, MessageTextTest, testing::ValuesIn(text_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Keys, the null and the empty list and object leave no line, but the empty string does, hence the
// two newlines at the end. 18446744073709551615 is 2^64 - 1, too big for a signed 64-bit integer,
// and must stay exact.
TEST(MessageTextSearchText, WritesEveryScalarValueOnItsOwnLine) {
  const auto message = parse(R"({
        "@type": "message", "id": -1048576, "is_outgoing": false, "can_be_saved": true,
        "reply_to": null, "big": 18446744073709551615,
        "content": {"list": [1, ["a\"b\\c", {"k": "多\n行"}], [], {}], "empty": ""}
    })");
  EXPECT_EQ(search_text(message), "message\n-1048576\nfalse\ntrue\n18446744073709551615\n1\na\"b\\c\n多\n行\n\n");
}

TEST(MessageTextSearchText, FindsLinksHiddenInEntitiesPreviewsAndButtons) {
  const auto message = parse(R"({
        "@type": "message", "id": 5242880, "chat_id": -1001234567890,
        "content": {
            "@type": "messageText",
            "text": {"@type": "formattedText", "text": "点这里 下载",
                     "entities": [{"@type": "textEntity", "offset": 0, "length": 3,
                                   "type": {"@type": "textEntityTypeTextUrl", "url": "https://pan.quark.cn/s/entity1"}}]},
            "link_preview": {"@type": "linkPreview", "url": "https://cloud.189.cn/t/preview2", "display_url": "cloud.189.cn/t/preview2"}
        },
        "reply_markup": {"@type": "replyMarkupInlineKeyboard", "rows": [[
            {"@type": "inlineKeyboardButton", "text": "网盘",
             "type": {"@type": "inlineKeyboardButtonTypeUrl", "url": "https://115.com/s/button3?password=p"}}
        ]]},
        "https://www.123pan.com/s/key-only": 1
    })");
  // In message order. The display_url, which has no scheme, adds no entry, and the link used as a
  // key is not found because search_text writes values only.
  const std::vector<std::string_view> expected = {"https://pan.quark.cn/s/entity1", "https://cloud.189.cn/t/preview2",
                                                  "https://115.com/s/button3?password=p"};
  EXPECT_EQ(find_links(search_text(message)), expected);
}

// 2^20 is 1048576, so 129624965120 gives 123620. The third id is 2^53 - 2^20 and gives 2^33 - 1,
// too big for 32 bits. An id that is a string or absent gives 0.
TEST(MessageTextChannelId, IsTheTdlibIdOverTwoToTheTwenty) {
  const struct {
    const char* json;
    std::int64_t id;
  } cases[] = {
      {R"({"id":1048576})", 1},   {R"({"id":129624965120})", 123620}, {R"({"id":9007199253692416})", 8589934591},
      {R"({"id":"1048576"})", 0}, {R"({"message_id":1048576})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(telegram::channel_message_id(parse(c.json)), c.id) << c.json;
}

}  // namespace
}  // namespace search
