#include "telegram/chats.hpp"

#include "telegram/error.hpp"
#include "telegram/fields.hpp"
#include "util/parse_int.hpp"

namespace telegram {
namespace {

constexpr int not_found_code = 404;

bool is_link(const std::string& name) {
  for (std::string_view prefix : {"https://", "http://", "t.me/", "telegram.me/", "tg://"})
    if (name.starts_with(prefix)) return true;
  return false;
}

json::object search_public_chat(std::string_view username) {
  return {{"@type", "searchPublicChat"}, {"username", username}};
}

json::object link_type_request(const std::string& link) { return {{"@type", "getInternalLinkType"}, {"link", link}}; }

json::object get_chat_request(std::int64_t chat_id) { return {{"@type", "getChat"}, {"chat_id", chat_id}}; }

json::object get_message_request(std::int64_t chat_id, std::int64_t message_id) {
  return {{"@type", "getMessage"}, {"chat_id", chat_id}, {"message_id", message_id}};
}

Chat chat_of(json::object object) {
  const auto id = integer_field(object, "id");
  if (id == 0) throw std::runtime_error("TDLib gave a chat without an id");
  return {id, std::move(object)};
}

}  // namespace

std::int64_t tdlib_message_id(std::int64_t channel_message_id) {
  return channel_message_id * (std::int64_t{1} << message_id_shift);
}

std::int64_t channel_message_id(const json::object& message) {
  // TDLib writes message ids as JSON numbers (they fit in 53 bits), never as strings.
  const auto* id = message.if_contains("id");
  if (!id || !id->is_number()) return 0;
  return integer_field(message, "id") / (std::int64_t{1} << message_id_shift);
}

async::awaitable<Chat> resolve_channel(Client& client, const std::string& name) {
  if (auto chat_id = util::parse_int(name); chat_id && *chat_id != 0)
    co_return chat_of(co_await client.send(get_chat_request(*chat_id)));

  std::string username = name;
  if (is_link(name)) {
    const auto link = co_await client.send(link_type_request(name));
    username = text_field(link, "chat_username");
    if (type_of(link) != "internalLinkTypePublicChat" || username.empty())
      throw std::runtime_error("the link names no public chat: " + name);
  }
  co_return chat_of(co_await client.send(search_public_chat(username)));
}

async::awaitable<std::optional<json::object>> get_message(Client& client, std::int64_t chat_id,
                                                          std::int64_t channel_message_id) {
  // Channel message ids are positive and small; anything else names no message (and
  // would overflow TDLib's numbering).
  if (channel_message_id <= 0 || channel_message_id > (INT64_MAX >> message_id_shift)) co_return std::nullopt;
  try {
    co_return co_await client.send(get_message_request(chat_id, tdlib_message_id(channel_message_id)));
  } catch (const TdError& error) {
    if (error.code != not_found_code) throw;
  }
  co_return std::nullopt;
}

}  // namespace telegram
