#pragma once
// Channels of the world file and their TDLib-shaped messages.
//
// World format: "channels": [{"username", "id" (TDLib chat id, e.g. -1001234567890),
// "title", "joined" (true: the account is a member, so loadChats loads it), "archived"
// (true: a joined channel in the Archive, loaded with chatListArchive), "messages":
// [{"id" (the channel's own message id), "date", "content" (a TDLib messageContent
// object), optional "reply_markup"}]}]

#include "standin.hpp"

#include <optional>
#include <vector>

namespace standin {

struct Channel {
  std::string username;
  std::int64_t chat_id;
  std::string title;
  const json::array* messages;  // as written in the world, newest last
  bool joined;
  bool archived;
};

// TDLib numbers a channel's message n as n << 20.
constexpr std::int64_t message_id_shift = 20;

const std::vector<Channel>& channels();
const Channel* find_channel(std::int64_t chat_id);
// The channel of a username as Telegram resolves it (letter case ignored).
const Channel* find_channel(std::string_view username);
// The channel with this chat id when the client knows the chat; otherwise nothing, after
// answering the request 400 "Chat not found" as TDLib does.
const Channel* known_channel(ClientState& client, const json::object& request, std::int64_t chat_id);
// The client learns of the channel (and keeps it in its database when it has one).
void learn_channel(ClientState& client, const Channel& channel);
// Reads the channels kept in the client's database directory (at setTdlibParameters).
void open_chat_database(ClientState& client, bool chat_info, bool messages);

// The TDLib "message" object for a message of the world.
json::object message_object(const Channel& channel, const json::object& world_message);
// The world's message with TDLib message id `message_id`, or nothing.
const json::object* find_message(const Channel& channel, std::int64_t message_id);

// The TDLib "chat" object of a channel.
json::object chat_object(const Channel& channel);

}  // namespace standin
