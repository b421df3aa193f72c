// Searching a channel's messages (searchChatMessages).
//
// Telegram's server matches words, not substrings: TDLib sends the query unchanged
// (MessagesManager.cpp, messages.search) and the server finds the messages whose text holds
// every word of the query as a whole word. A word is a run of letters, digits (and the marks
// that go with them); a run of CJK characters (Han, kana, Hangul, Bopomofo) is one word of
// its own, so "中文" is a word of "測試 中文 搜尋" but not of "測試中文搜尋". Letter case is
// ignored (Unicode case folding). A query without words matches every message.
//
// World keys: "search_latency_ms" delays every search answer (on top of "latency_ms");
// "search_page_size" makes a search answer at most that many messages even when the
// limit asks for more and more remain, as TDLib may do before the end. Only chats the
// client knows can be searched.
#include "chats.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace standin {
namespace {

constexpr std::int64_t max_limit = 100;

bool is_cjk(UChar32 c) {
  UErrorCode error = U_ZERO_ERROR;
  switch (uscript_getScript(c, &error)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_HANGUL:
    case USCRIPT_BOPOMOFO:
      return true;
    default:
      return false;
  }
}

bool is_mark(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }

// The words of a text as the server splits it, case-folded (see the top of this file).
std::set<std::u32string> words_of(std::string_view text) {
  std::set<std::u32string> words;
  std::u32string word;
  bool word_is_cjk = false;
  const auto end_word = [&] {
    if (!word.empty()) words.insert(std::move(word));
    word.clear();
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) {  // not UTF-8: a separator
      end_word();
      continue;
    }
    if (is_mark(c) && !word.empty()) {  // an accent or vowel sign belongs to its letter
      word += static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT));
      continue;
    }
    if (!u_isalpha(c) && !u_isdigit(c)) {
      end_word();
      continue;
    }
    const bool cjk = is_cjk(c);
    if (!word.empty() && cjk != word_is_cjk) end_word();
    word_is_cjk = cjk;
    word += static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT));
  }
  end_word();
  return words;
}

// The text of a text post or the caption of a media post, as written in the world.
std::string searchable_text(const json::object& world_message) {
  auto* content = world_message.if_contains("content");
  if (!content || !content->is_object()) return {};
  for (std::string_view field : {"text", "caption"})
    if (auto* formatted = content->as_object().if_contains(field); formatted && formatted->is_object())
      return text_of(formatted->as_object(), "text");
  return {};
}

// TDLib ids of the channel's messages whose text or caption holds every word of `query`
// as a whole word, newest first.
std::vector<std::pair<std::int64_t, const json::object*>> matches(const Channel& channel, const std::string& query) {
  const auto wanted = words_of(query);
  std::vector<std::pair<std::int64_t, const json::object*>> found;
  for (const auto& entry : *channel.messages) {
    if (!entry.is_object()) continue;
    const auto words = words_of(searchable_text(entry.as_object()));
    if (!std::includes(words.begin(), words.end(), wanted.begin(), wanted.end())) continue;
    found.emplace_back(int_of(entry.as_object(), "id") << message_id_shift, &entry.as_object());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return found;
}

json::object found_messages(const Channel& channel, const json::object& request) {
  const auto all = matches(channel, text_of(request, "query"));
  const std::int64_t from_message_id = int_of(request, "from_message_id");
  std::int64_t limit = std::min(int_of(request, "limit"), max_limit);
  if (const auto page_size = int_of(world(), "search_page_size"); page_size > 0) limit = std::min(limit, page_size);

  json::array messages;
  std::size_t next = 0;  // first match older than from_message_id
  while (next < all.size() && from_message_id != 0 && all[next].first >= from_message_id) ++next;
  for (; next < all.size() && static_cast<std::int64_t>(messages.size()) < limit; ++next)
    messages.push_back(message_object(channel, *all[next].second));
  // As TDLib: the last message given, also on the last page; 0 only for an empty page.
  const std::int64_t next_from = messages.empty() ? 0 : all[next - 1].first;
  return {{"@type", "foundChatMessages"},
          {"total_count", all.size()},
          {"messages", std::move(messages)},
          {"next_from_message_id", next_from}};
}

void search_chat_messages(ClientState& client, const json::object& request) {
  if (client.authorization_state != "authorizationStateReady") return reply_error(client, request, 401, "Unauthorized");
  if (int_of(request, "limit") <= 0) return reply_error(client, request, 400, "Parameter limit must be positive");
  const auto* channel = known_channel(client, request, int_of(request, "chat_id"));
  if (!channel) return;
  auto answer = std::make_shared<json::object>(found_messages(*channel, request));
  // TDLib keeps the messages a search brought.
  for (const auto& message : answer->at("messages").as_array())
    client.known_messages.insert({channel->chat_id, int_of(message.as_object(), "id")});
  auto request_copy = std::make_shared<json::object>(request);
  later(client.id, std::chrono::milliseconds(world_ms("search_latency_ms")),
        [answer, request_copy](ClientState& client) { reply(client, *request_copy, std::move(*answer)); });
}

const Registrar registrar{{"searchChatMessages", search_chat_messages}};

}  // namespace
}  // namespace standin
