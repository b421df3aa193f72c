#pragma once

#include "telegram/client.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace telegram {

// TDLib answers at most this many messages per searchChatMessages call.
constexpr std::int64_t search_page_limit = 100;

struct FoundMessages {
  std::vector<json::object> messages;
  // Telegram's count of all the chat's messages that match (its first page's total_count).
  std::int64_t total_count = 0;
};

// The messages of a chat that match `query`, newest first, at most `count` of them:
// pages with searchChatMessages until `count` are collected, or as many as TDLib's
// total_count says there are, or TDLib gives no more. From `from_message_id` (TDLib's
// id; older messages only) when it is not 0.
// `count` zero or negative asks TDLib nothing and gives no messages.
async::awaitable<FoundMessages> search_chat_messages(Client& client, std::int64_t chat_id, std::string query,
                                                     std::int64_t count, std::int64_t from_message_id = 0);

}  // namespace telegram
