// Resolving channels, the chats a client knows, and fetching single messages.
#include "chats.hpp"

#include "files.hpp"
#include "links.hpp"

#include <cctype>
#include <fstream>

namespace standin {
namespace {

constexpr const char* chat_database_name = "standin-chats.txt";
// TDLib's chat id of a channel is -(10^12 + the channel's id).
constexpr std::int64_t channel_chat_id_base = -1000000000000;

std::vector<Channel> load_channels() {
  std::vector<Channel> list;
  auto* entries = world().if_contains("channels");
  if (!entries || !entries->is_array()) return list;
  static const json::array no_messages;
  for (const auto& entry : entries->as_array()) {
    if (!entry.is_object()) continue;
    const auto& channel = entry.as_object();
    auto* messages = channel.if_contains("messages");
    const auto flag = [&](std::string_view key) {
      auto* value = channel.if_contains(key);
      return value && value->is_bool() && value->as_bool();
    };
    list.push_back({text_of(channel, "username"), int_of(channel, "id"), text_of(channel, "title"),
                    messages && messages->is_array() ? &messages->as_array() : &no_messages, flag("joined"),
                    flag("archived")});
  }
  return list;
}

// What TDLib makes of a username before resolving it: control characters become blanks
// (as for every input text), dots go, ASCII letters are lower-cased, blanks at either end
// are trimmed, and then one leading "@" is dropped.
std::string clean_username(std::string_view given) {
  std::string name;
  for (char c : given) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r' || c == '.') continue;
    name += byte < 32 && c != '\n' ? ' ' : static_cast<char>(std::tolower(byte));
  }
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0' || c == '\v'; };
  while (!name.empty() && is_space(name.back())) name.pop_back();
  std::size_t start = 0;
  while (start < name.size() && is_space(name[start])) ++start;
  name.erase(0, start);
  if (name.starts_with('@')) name.erase(0, 1);
  return name;
}

std::string chat_database(const ClientState& client) { return client.database_directory + "/" + chat_database_name; }

// The channels the client's database holds (empty without a chat-info database).
std::set<std::int64_t> database_chats(const ClientState& client) {
  std::set<std::int64_t> ids;
  if (!client.chat_info_database) return ids;
  std::ifstream in(chat_database(client));
  for (std::int64_t id = 0; in >> id;) ids.insert(id);
  return ids;
}

bool signed_in(ClientState& client, const json::object& request) {
  if (client.authorization_state == "authorizationStateReady") return true;
  reply_error(client, request, 401, "Unauthorized");
  return false;
}

// Resolving a username asks Telegram; the chat is known from then on.
void search_public_chat(ClientState& client, const json::object& request) {
  if (!signed_in(client, request)) return;
  const std::string username = clean_username(text_of(request, "username"));
  // TDLib's code for this one is 200.
  if (username.empty()) return reply_error(client, request, 200, "Username is invalid");
  const auto* channel = find_channel(username);
  if (!channel)
    return reply_error(client, request, 400, valid_username(username) ? "USERNAME_NOT_OCCUPIED" : "USERNAME_INVALID");
  learn_channel(client, *channel);
  client.resolved_usernames.insert(username);
  reply(client, request, chat_object(*channel));
}

// An offline method: only chats the client knows.
void get_chat(ClientState& client, const json::object& request) {
  if (!signed_in(client, request)) return;
  if (const auto* channel = known_channel(client, request, int_of(request, "chat_id")))
    reply(client, request, chat_object(*channel));
}

// The chat of a channel TDLib has information about: one it knows now, or one kept in its
// chat-info database by an earlier run.
void create_supergroup_chat(ClientState& client, const json::object& request) {
  if (!signed_in(client, request)) return;
  const auto chat_id = channel_chat_id_base - int_of(request, "supergroup_id");
  const auto* channel = find_channel(chat_id);
  if (!channel || (!client.known_chats.contains(chat_id) && !database_chats(client).contains(chat_id)))
    return reply_error(client, request, 400, "Chat info not found");
  learn_channel(client, *channel);
  reply(client, request, chat_object(*channel));
}

// The account's main chat list or its Archive (a missing chat_list is the main one), a
// page per call: the channels it has joined there, announced with updateNewChat; 404 once
// all are loaded. There are no folders.
void load_chats(ClientState& client, const json::object& request) {
  if (!signed_in(client, request)) return;
  const auto limit = int_of(request, "limit");
  if (limit <= 0) return reply_error(client, request, 400, "Parameter limit must be positive");
  auto* list = request.if_contains("chat_list");
  const auto list_type = list && list->is_object() ? text_of(list->as_object(), "@type") : "chatListMain";
  if (list_type != "chatListMain" && list_type != "chatListArchive")
    return reply_error(client, request, 404, "Not Found");
  const bool archive = list_type == "chatListArchive";
  std::vector<const Channel*> joined;
  for (const auto& channel : channels())
    if (channel.joined && channel.archived == archive) joined.push_back(&channel);
  auto& loaded = archive ? client.archived_chats_loaded : client.joined_chats_loaded;
  if (loaded >= joined.size()) return reply_error(client, request, 404, "Not Found");
  const auto end = std::min(joined.size(), loaded + static_cast<std::size_t>(limit));
  for (; loaded < end; ++loaded) {
    const auto& channel = *joined[loaded];
    learn_channel(client, channel);
    emit(client, {{"@type", "updateNewChat"}, {"chat", chat_object(channel)}});
  }
  reply_ok(client, request);
}

void get_internal_link_type(ClientState& client, const json::object& request) {
  auto type = internal_link_type(text_of(request, "link"));
  if (!type) return reply_error(client, request, 404, "Not Found");
  reply(client, request, std::move(*type));
}

// Resolves the link's chat (which the client then knows) and fetches the message; a chat or
// message that cannot be found gives chat_id 0 or no message, not an error.
void get_message_link_info(ClientState& client, const json::object& request) {
  if (!signed_in(client, request)) return;
  const auto link = message_link(text_of(request, "url"));
  if (!link) return reply_error(client, request, 400, "Wrong message link URL");
  const Channel* channel = nullptr;
  if (!link->username.empty()) {
    channel = find_channel(clean_username(link->username));
  } else {
    const auto chat_id = channel_chat_id_base - link->channel_id;
    if (client.known_chats.contains(chat_id) || database_chats(client).contains(chat_id))
      channel = find_channel(chat_id);
  }
  json::value message = nullptr;
  if (channel) {
    learn_channel(client, *channel);
    if (const auto* found = find_message(*channel, link->post << message_id_shift))
      message = message_object(*channel, *found);
  }
  reply(client, request,
        {{"@type", "messageLinkInfo"},
         {"is_public", !link->username.empty()},
         {"chat_id", channel ? channel->chat_id : 0},
         {"topic_id", nullptr},
         {"message", std::move(message)},
         {"media_timestamp", 0},
         {"checklist_task_id", 0},
         {"poll_option_id", ""},
         {"for_album", false}});
}

void get_message(ClientState& client, const json::object& request) {
  if (!signed_in(client, request)) return;
  const auto* channel = known_channel(client, request, int_of(request, "chat_id"));
  if (!channel) return;
  const auto* message = find_message(*channel, int_of(request, "message_id"));
  if (!message) return reply_error(client, request, 404, "Not Found");
  client.known_messages.insert({channel->chat_id, int_of(request, "message_id")});
  reply(client, request, message_object(*channel, *message));
}

const Registrar registrar{
    {"searchPublicChat", search_public_chat},
    {"getChat", get_chat},
    {"getInternalLinkType", get_internal_link_type},
    {"getMessageLinkInfo", get_message_link_info},
    {"getMessage", get_message},
    {"loadChats", load_chats},
    {"createSupergroupChat", create_supergroup_chat},
};

}  // namespace

std::string username_key(std::string_view username) { return clean_username(username); }

const std::vector<Channel>& channels() {
  static const std::vector<Channel>& list = *new std::vector<Channel>(load_channels());
  return list;
}

const Channel* find_channel(std::int64_t chat_id) {
  for (const auto& channel : channels())
    if (channel.chat_id == chat_id) return &channel;
  return nullptr;
}

const Channel* find_channel(std::string_view username) {
  for (const auto& channel : channels())
    if (!channel.username.empty() && clean_username(channel.username) == clean_username(username)) return &channel;
  return nullptr;
}

const Channel* known_channel(ClientState& client, const json::object& request, std::int64_t chat_id) {
  const auto* channel = client.known_chats.contains(chat_id) ? find_channel(chat_id) : nullptr;
  if (!channel) reply_error(client, request, 400, "Chat not found");
  return channel;
}

void learn_channel(ClientState& client, const Channel& channel) {
  if (!client.known_chats.insert(channel.chat_id).second || !client.chat_info_database) return;
  if (database_chats(client).contains(channel.chat_id)) return;
  std::ofstream(chat_database(client), std::ios::app) << channel.chat_id << '\n';
}

void open_chat_database(ClientState& client, bool chat_info, bool messages) {
  client.chat_info_database = chat_info || messages;
  // Only a message database keeps the chats themselves; a chat-info one keeps what TDLib
  // knows about channels, which createSupergroupChat turns back into chats.
  if (messages) client.known_chats = database_chats(client);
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
      {"edit_date", int_of(world_message, "edit_date", 0)},
      {"author_signature", ""},
      {"media_album_id", std::to_string(int_of(world_message, "media_album_id"))},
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
