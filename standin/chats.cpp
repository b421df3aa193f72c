// Resolving channels and fetching single messages.
#include "chats.hpp"

#include "files.hpp"

#include <cctype>

namespace standin {
namespace {

std::vector<Channel> load_channels() {
  std::vector<Channel> list;
  auto* entries = world().if_contains("channels");
  if (!entries || !entries->is_array()) return list;
  static const json::array no_messages;
  for (const auto& entry : entries->as_array()) {
    if (!entry.is_object()) continue;
    const auto& channel = entry.as_object();
    auto* messages = channel.if_contains("messages");
    list.push_back({text_of(channel, "username"), int_of(channel, "id"), text_of(channel, "title"),
                    messages && messages->is_array() ? &messages->as_array() : &no_messages});
  }
  return list;
}

bool same_username(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool signed_in(ClientState& client, const json::object& request) {
  if (client.authorization_state == "authorizationStateReady" && !client.session_revoked) return true;
  reply_error(client, request, 401, "Unauthorized");
  return false;
}

void search_public_chat(ClientState& client, const json::object& request) {
  if (!signed_in(client, request)) return;
  std::string username = text_of(request, "username");
  if (username.starts_with('@')) username.erase(0, 1);
  if (username.empty()) return reply_error(client, request, 400, "Username is invalid");
  const auto* channel = find_channel(username);
  if (!channel) return reply_error(client, request, 400, "USERNAME_NOT_OCCUPIED");
  client.resolved_usernames.insert(username_key(username));
  client.known_chats.insert(channel->chat_id);
  reply(client, request, chat_object(*channel));
}

void get_chat(ClientState& client, const json::object& request) {
  if (!signed_in(client, request)) return;
  const auto* channel = find_channel(int_of(request, "chat_id"));
  if (!channel) return reply_error(client, request, 400, "Chat not found");
  client.known_chats.insert(channel->chat_id);
  reply(client, request, chat_object(*channel));
}

// t.me/name, https://t.me/name/123 and tg://resolve?domain=name name a public chat.
void get_internal_link_type(ClientState& client, const json::object& request) {
  std::string link = text_of(request, "link");
  std::string name;
  for (std::string_view prefix :
       {"https://t.me/", "http://t.me/", "t.me/", "https://telegram.me/", "tg://resolve?domain="})
    if (link.size() > prefix.size() && link.compare(0, prefix.size(), prefix) == 0) {
      name = link.substr(prefix.size());
      break;
    }
  name = name.substr(0, name.find_first_of("/?&"));
  if (name.empty()) return reply_error(client, request, 404, "Not Found");
  reply(
      client, request,
      {{"@type", "internalLinkTypePublicChat"}, {"chat_username", name}, {"draft_text", ""}, {"open_profile", false}});
}

void get_message(ClientState& client, const json::object& request) {
  if (!signed_in(client, request)) return;
  const auto* channel = find_channel(int_of(request, "chat_id"));
  if (!channel) return reply_error(client, request, 400, "Chat not found");
  const auto* message = find_message(*channel, int_of(request, "message_id"));
  if (!message) return reply_error(client, request, 404, "Not Found");
  client.known_messages.insert({channel->chat_id, int_of(request, "message_id")});
  reply(client, request, message_object(*channel, *message));
}

const Registrar registrar{
    {"searchPublicChat", search_public_chat},
    {"getChat", get_chat},
    {"getInternalLinkType", get_internal_link_type},
    {"getMessage", get_message},
};

}  // namespace

const std::vector<Channel>& channels() {
  static const std::vector<Channel> list = load_channels();
  return list;
}

const Channel* find_channel(std::int64_t chat_id) {
  for (const auto& channel : channels())
    if (channel.chat_id == chat_id) return &channel;
  return nullptr;
}

const Channel* find_channel(std::string_view username) {
  for (const auto& channel : channels())
    if (same_username(channel.username, username)) return &channel;
  return nullptr;
}

const json::object* find_message(const Channel& channel, std::int64_t message_id) {
  for (const auto& entry : *channel.messages)
    if (entry.is_object() && (int_of(entry.as_object(), "id") << message_id_shift) == message_id)
      return &entry.as_object();
  return nullptr;
}

json::object message_object(const Channel& channel, const json::object& world_message) {
  json::object message{
      {"@type", "message"},
      {"id", int_of(world_message, "id") << message_id_shift},
      {"sender_id", {{"@type", "messageSenderChat"}, {"chat_id", channel.chat_id}}},
      {"chat_id", channel.chat_id},
      {"is_outgoing", false},
      {"is_pinned", false},
      {"is_from_offline", false},
      {"can_be_saved", true},
      {"has_timestamped_media", true},
      {"is_channel_post", true},
      {"contains_unread_mention", false},
      {"date", int_of(world_message, "date", 1700000000)},
      {"edit_date", 0},
      {"author_signature", ""},
      {"media_album_id", "0"},
  };
  static const json::object empty_text{
      {"@type", "messageText"}, {"text", {{"@type", "formattedText"}, {"text", ""}, {"entities", json::array{}}}}};
  auto* content = world_message.if_contains("content");
  message["content"] = content && content->is_object() ? media_content(content->as_object()) : empty_text;
  auto* markup = world_message.if_contains("reply_markup");
  message["reply_markup"] = markup ? *markup : json::value(nullptr);
  return message;
}

json::object chat_object(const Channel& channel) {
  return {
      {"@type", "chat"},
      {"id", channel.chat_id},
      {"type",
       {{"@type", "chatTypeSupergroup"}, {"supergroup_id", -channel.chat_id - 1000000000000}, {"is_channel", true}}},
      {"title", channel.title},
      {"photo", nullptr}};
}

}  // namespace standin
