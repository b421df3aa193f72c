#pragma once

#include "telegram/client.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace telegram {

// The chat id of a channel name, from the client's channel directory (channel_cache) or
// resolved and stored there. A name is resolved as a numeric chat id (of a chat TDLib knows: one the account has
// joined, once the chat list is loaded, or one resolved before), a link as TDLib reads
// links (t.me/name, t.me/s/name, name.t.me, tg://resolve?domain=name; a message link such
// as t.me/name/123 names its channel), or a public username (TDLib drops dots, letter case,
// surrounding blanks and one leading "@"). A name an earlier run resolved (with a data
// directory) is taken from TDLib's database instead of asking Telegram again. Throws when
// the name leads to no chat; nothing is stored then.
async::awaitable<std::int64_t> resolve_channel(Client& client, const std::string& name);

// Loads the account's main chat list and its Archive into TDLib (loadChats until TDLib has
// no more), so
// that numeric ids of the channels the account has joined resolve; meanwhile such ids
// wait for it. Failures are logged, not thrown.
async::awaitable<void> load_chat_list(Client& client);

// TDLib numbers the channel's own message n as n << 20.
constexpr int message_id_shift = 20;
// The largest channel message id whose TDLib id is an int64_t.
constexpr std::int64_t max_channel_message_id = INT64_MAX >> message_id_shift;
// `channel_message_id` must be from 1 to max_channel_message_id.
std::int64_t tdlib_message_id(std::int64_t channel_message_id);
// The channel's own id of a TDLib "message" object; 0 when it has no numeric id.
std::int64_t channel_message_id(const json::object& message);

// The message with the channel's own id, or nothing when the chat has no such message.
async::awaitable<std::optional<json::object>> get_message(Client& client, std::int64_t chat_id,
                                                          std::int64_t channel_message_id);

}  // namespace telegram
