#pragma once

#include "telegram/client.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace telegram {

// A resolved chat: TDLib's chat id and its "chat" object.
struct Chat {
  std::int64_t id;
  json::object object;
};

// Resolves a channel name: a public username (with or without "@"), a t.me link or a
// numeric chat id. Throws when the name leads to no chat.
async::awaitable<Chat> resolve_channel(Client& client, const std::string& name);

// TDLib numbers the channel's own message n as n << 20.
constexpr int message_id_shift = 20;
std::int64_t tdlib_message_id(std::int64_t channel_message_id);
// The channel's own id of a TDLib "message" object; 0 when it has no numeric id.
std::int64_t channel_message_id(const json::object& message);

// The message with the channel's own id, or nothing when the chat has no such message.
async::awaitable<std::optional<json::object>> get_message(Client& client, std::int64_t chat_id,
                                                          std::int64_t channel_message_id);

}  // namespace telegram
