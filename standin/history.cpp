// A channel's history (getChatHistory, openChat) and the world's timeline: posts published,
// edited and deleted while the client runs, sent as TDLib's updates.
//
// getChatHistory as TDLib 1.8 answers it (MessagesManager.cpp, `get_history` and
// `get_history_impl`; td_api.tl, getChatHistory): `limit` must be positive and is cut to
// 100 (MAX_GET_HISTORY); `offset` must be 0 or negative and greater than -limit; messages
// come newest first, older than `from_message_id` (0: from the newest), the boundary itself
// excluded with offset 0. TDLib answers a first call from the newest message with what it
// has at hand, often the last message alone ("the number of returned messages is chosen by
// the library"), so a caller loops until a page comes back empty. The world's
// `history_page_size` cuts every page further. Flood waits come from the world's
// `flood_wait` like any other request's (core.cpp).
//
// World key "timeline": [{"at_ms": N, "channel": "username", one of:
//   "publish": {message as in "messages"}   -> updateNewMessage, updateChatLastMessage
//   "edit": {"id": N, "content": {...}}     -> updateMessageContent, updateMessageEdited
//   "delete": [ids]                         -> updateDeleteMessages (is_permanent, not from_cache)
//   "gap": [messages]                       -> the messages appear without updateNewMessage,
//                                              then updateChatLastMessage (TDLib's "too long"
//                                              channel difference: it drops the messages it
//                                              was not sent and moves the last message)
// }], each applied once per process at `at_ms` after the client has signed in, to the
// world's channel (which getChatHistory, getMessage and searches then read) and sent to
// the client for a channel the account has joined or opened.
//
// A channel's difference after a restart: see remember() and send_difference().
#include "chats.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace standin {
namespace {

constexpr std::int64_t max_get_history = 100;
// What one channel difference may carry before Telegram answers "too long" to a user
// account (MessagesManager.h, MAX_CHANNEL_DIFFERENCE).
constexpr std::size_t max_channel_difference = 100;

json::array& messages_of(const Channel& channel) {
  // The world is loaded once into memory owned by the stand-in; only the worker thread
  // reads or changes it.
  return const_cast<json::array&>(*channel.messages);
}

void get_chat_history(ClientState& client, const json::object& request) {
  if (client.authorization_state != "authorizationStateReady") return reply_error(client, request, 401, "Unauthorized");
  std::int64_t limit = int_of(request, "limit");
  const std::int64_t offset = int_of(request, "offset");
  if (limit <= 0) return reply_error(client, request, 400, "Parameter limit must be positive");
  if (offset > 0) return reply_error(client, request, 400, "Parameter offset must be non-positive");
  if (offset <= -max_get_history)
    return reply_error(client, request, 400, "Parameter offset must be greater than -100");
  if (offset <= -limit) return reply_error(client, request, 400, "Parameter offset must be greater than -limit");
  limit = std::min(limit, max_get_history);
  const auto* channel = known_channel(client, request, int_of(request, "chat_id"));
  if (!channel) return;
  std::int64_t from = int_of(request, "from_message_id");
  const bool from_newest = from == 0;
  if (from_newest) from = LLONG_MAX;
  std::vector<std::pair<std::int64_t, const json::object*>> all;
  for (const auto& entry : *channel->messages)
    if (entry.is_object()) all.emplace_back(int_of(entry.as_object(), "id") << message_id_shift, &entry.as_object());
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::size_t start = 0;
  while (start < all.size() && all[start].first >= from) ++start;
  // A negative offset adds that many newer messages (and the boundary itself).
  if (offset < 0) {
    while (start > 0 && all[start - 1].first == from) --start;
    start = start >= static_cast<std::size_t>(-offset) ? start - static_cast<std::size_t>(-offset) : 0;
  }
  std::int64_t page = limit;
  if (from_newest && !client.history_loaded.contains(channel->chat_id)) {
    page = 1;
    client.history_loaded.insert(channel->chat_id);
  }
  if (const auto size = int_of(world(), "history_page_size"); size > 0) page = std::min(page, size);
  json::array messages;
  for (std::size_t i = start; i < all.size() && static_cast<std::int64_t>(messages.size()) < page; ++i) {
    messages.push_back(message_object(*channel, *all[i].second));
    client.known_messages.insert({channel->chat_id, all[i].first});
  }
  reply(client, request,
        {{"@type", "messages"},
         {"total_count", static_cast<std::int64_t>(all.size())},
         {"messages", std::move(messages)}});
}

void send_last_message(ClientState& client, const Channel& channel);

// An edited message as TDLib announces it: the new content, then the edit's date and
// markup (MessagesManager::on_message_edited).
void send_edited(ClientState& client, const Channel& channel, const json::object& message) {
  const auto object = message_object(channel, message);
  const auto id = int_of(message, "id") << message_id_shift;
  emit(client, {{"@type", "updateMessageContent"},
                {"chat_id", channel.chat_id},
                {"message_id", id},
                {"new_content", object.at("content")}});
  emit(client, {{"@type", "updateMessageEdited"},
                {"chat_id", channel.chat_id},
                {"message_id", id},
                {"edit_date", int_of(message, "edit_date", int_of(message, "date"))},
                {"reply_markup", object.at("reply_markup")}});
}

// Messages deleted from the channel itself (not only unloaded from TDLib's memory).
void send_deleted(ClientState& client, const Channel& channel, json::array tdlib_ids) {
  emit(client, {{"@type", "updateDeleteMessages"},
                {"chat_id", channel.chat_id},
                {"message_ids", std::move(tdlib_ids)},
                {"is_permanent", true},
                {"from_cache", false}});
}

// A channel as the client last saw it, kept in its database directory as TDLib keeps a
// channel's pts: MessagesManager::set_channel_pts writes it to the binlog for the channels
// the account can read (need_persistent_channel_pts), and opening the chat asks Telegram
// for the difference since then (MessagesManager::open_dialog, get_channel_difference).
// Kept as each message's id and a digest of what the client was shown of it.
std::string seen_path(const ClientState& client, const Channel& channel) {
  return client.database_directory + "/standin_channel_" + std::to_string(channel.chat_id) + ".json";
}

std::string digest_of(const json::object& message) {
  std::string shown = json::serialize(message.contains("content") ? message.at("content") : json::value());
  if (const auto* markup = message.if_contains("reply_markup")) shown += json::serialize(*markup);
  return std::to_string(std::hash<std::string>{}(shown));
}

void remember(const ClientState& client, const Channel& channel) {
  if (client.database_directory.empty()) return;
  json::object seen;
  for (const auto& entry : *channel.messages)
    if (entry.is_object()) seen[std::to_string(int_of(entry.as_object(), "id"))] = digest_of(entry.as_object());
  std::ofstream(seen_path(client, channel), std::ios::trunc) << json::serialize(seen);
}

// The difference since the client last saw the channel, sent as TDLib sends what
// getChannelDifference brings: new messages, edits and deletions as their updates; more
// than one difference holds as "too long" (MessagesManager.cpp, on_get_channel_difference,
// channelDifferenceTooLong: only the last message moves).
void send_difference(ClientState& client, const Channel& channel) {
  std::ifstream in(seen_path(client, channel));
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code error;
  const auto parsed = json::parse(text.str(), error);
  if (error || !parsed.is_object()) return;
  const auto& seen = parsed.as_object();
  std::vector<const json::object*> added, edited;
  std::set<std::string> present;
  for (const auto& entry : *channel.messages) {
    if (!entry.is_object()) continue;
    const auto id = std::to_string(int_of(entry.as_object(), "id"));
    present.insert(id);
    const auto* before = seen.if_contains(id);
    if (!before)
      added.push_back(&entry.as_object());
    else if (!before->is_string() || before->as_string() != digest_of(entry.as_object()))
      edited.push_back(&entry.as_object());
  }
  json::array gone;
  for (const auto& [id, digest] : seen)
    if (!present.contains(std::string(id))) gone.push_back(std::stoll(std::string(id)) << message_id_shift);
  if (added.size() + edited.size() + gone.size() > max_channel_difference) return send_last_message(client, channel);
  std::sort(added.begin(), added.end(), [](auto* a, auto* b) { return int_of(*a, "id") < int_of(*b, "id"); });
  for (const auto* message : added)
    emit(client, {{"@type", "updateNewMessage"}, {"message", message_object(channel, *message)}});
  for (const auto* message : edited) send_edited(client, channel, *message);
  if (!gone.empty()) send_deleted(client, channel, std::move(gone));
  if (!added.empty() || !gone.empty()) send_last_message(client, channel);
}

void open_chat(ClientState& client, const json::object& request) {
  if (client.authorization_state != "authorizationStateReady") return reply_error(client, request, 401, "Unauthorized");
  const auto* channel = known_channel(client, request, int_of(request, "chat_id"));
  if (!channel) return;
  const bool first = client.opened_chats.insert(channel->chat_id).second;
  reply_ok(client, request);
  if (!first) return;
  send_difference(client, *channel);
  remember(client, *channel);
}

bool receives_updates(const ClientState& client, const Channel& channel) {
  return channel.joined || client.opened_chats.contains(channel.chat_id);
}

json::object* find_mutable(const Channel& channel, std::int64_t id) {
  for (auto& entry : messages_of(channel))
    if (entry.is_object() && int_of(entry.as_object(), "id") == id) return &entry.as_object();
  return nullptr;
}

// Puts a message into the channel (replacing one with its id).
const json::object& put_message(const Channel& channel, const json::object& message) {
  if (auto* existing = find_mutable(channel, int_of(message, "id"))) {
    *existing = message;
    return *existing;
  }
  messages_of(channel).push_back(message);
  return messages_of(channel).back().as_object();
}

void send_last_message(ClientState& client, const Channel& channel) {
  const json::object* newest = nullptr;
  for (const auto& entry : *channel.messages)
    if (entry.is_object() && (!newest || int_of(entry.as_object(), "id") > int_of(*newest, "id")))
      newest = &entry.as_object();
  emit(client, {{"@type", "updateChatLastMessage"},
                {"chat_id", channel.chat_id},
                {"last_message", newest ? json::value(message_object(channel, *newest)) : json::value(nullptr)},
                {"positions", json::array{}}});
}

void apply_event(ClientState& client, const Channel* channel, const json::object& event) {
  const bool updates = receives_updates(client, *channel);
  if (auto* publish = event.if_contains("publish"); publish && publish->is_object()) {
    const auto& message = put_message(*channel, publish->as_object());
    if (!updates) return;
    emit(client, {{"@type", "updateNewMessage"}, {"message", message_object(*channel, message)}});
    send_last_message(client, *channel);
  } else if (auto* edit = event.if_contains("edit"); edit && edit->is_object()) {
    auto* message = find_mutable(*channel, int_of(edit->as_object(), "id"));
    if (!message) return;
    if (auto* content = edit->as_object().if_contains("content")) (*message)["content"] = *content;
    (*message)["edit_date"] = int_of(*message, "date", 1700000000) + 1;
    if (updates) send_edited(client, *channel, *message);
  } else if (auto* gone = event.if_contains("delete"); gone && gone->is_array()) {
    json::array ids;
    for (const auto& id : gone->as_array()) {
      if (!id.is_int64()) continue;
      auto& messages = messages_of(*channel);
      const auto before = messages.size();
      for (auto it = messages.begin(); it != messages.end();)
        it = it->is_object() && int_of(it->as_object(), "id") == id.as_int64() ? messages.erase(it) : it + 1;
      if (messages.size() != before) ids.push_back(id.as_int64() << message_id_shift);
    }
    if (!updates || ids.empty()) return;
    send_deleted(client, *channel, std::move(ids));
    send_last_message(client, *channel);
  } else if (auto* gap = event.if_contains("gap"); gap && gap->is_array()) {
    for (const auto& message : gap->as_array())
      if (message.is_object()) put_message(*channel, message.as_object());
    if (updates) send_last_message(client, *channel);
  }
}

void apply(ClientState& client, const json::object& event) {
  const auto* channel = find_channel(std::string_view(text_of(event, "channel")));
  if (!channel) return;
  apply_event(client, channel, event);
  // What an open chat's client was sent is what it has seen.
  if (client.opened_chats.contains(channel->chat_id)) remember(client, *channel);
}

const Registrar registrar{{"getChatHistory", get_chat_history}, {"openChat", open_chat}};

}  // namespace

void start_timeline(ClientState& client) {
  if (client.timeline_started) return;
  client.timeline_started = true;
  auto* timeline = world().if_contains("timeline");
  if (!timeline || !timeline->is_array()) return;
  static std::set<std::size_t> applied;  // each event once per process
  for (std::size_t i = 0; i < timeline->as_array().size(); ++i) {
    const auto& entry = timeline->as_array()[i];
    if (!entry.is_object()) continue;
    later(client.id, std::chrono::milliseconds(int_of(entry.as_object(), "at_ms")), [i, &entry](ClientState& client) {
      if (!applied.insert(i).second) return;
      apply(client, entry.as_object());
    });
  }
}

}  // namespace standin
