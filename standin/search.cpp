// Searching a channel's messages (searchChatMessages).
//
// World keys: "search_latency_ms" delays every search answer (on top of "latency_ms");
// "search_page_size" makes a search answer at most that many messages even when the
// limit asks for more and more remain, as TDLib may do before the end. Only chats the
// client knows can be searched.
#include "chats.hpp"

#include <algorithm>
#include <cctype>

namespace standin {
namespace {

constexpr std::int64_t max_limit = 100;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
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

// TDLib ids of the channel's messages whose text or caption holds `query` (letter case
// ignored), newest first.
std::vector<std::pair<std::int64_t, const json::object*>> matches(const Channel& channel, const std::string& query) {
  const std::string needle = lower_ascii(query);
  std::vector<std::pair<std::int64_t, const json::object*>> found;
  for (const auto& entry : *channel.messages) {
    if (!entry.is_object()) continue;
    if (lower_ascii(searchable_text(entry.as_object())).find(needle) == std::string::npos) continue;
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
  if (client.authorization_state != "authorizationStateReady" || client.session_revoked)
    return reply_error(client, request, 401, "Unauthorized");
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
