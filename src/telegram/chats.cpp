#include "telegram/chats.hpp"

#include "metrics/metrics.hpp"
#include "telegram/error.hpp"
#include "telegram/fields.hpp"
#include "telegram/requests.hpp"
#include "util/parse_int.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace telegram {
namespace {

// TDLib's chat id of a channel (supergroup) n is -(10^12 + n).
constexpr std::int64_t channel_chat_id_base = -1000000000000;
// loadChats: chats per call (TDLib may load fewer), and a bound on the calls.
constexpr std::int32_t chat_list_page = 100;
constexpr int max_chat_list_pages = 1000;

// The id of a TDLib "chat" object.
std::int64_t chat_of(const json::object& object) {
  const auto id = integer_field(object, "id");
  if (id == 0) throw std::runtime_error("TDLib gave a chat without an id");
  return id;
}

// The chat with this id when TDLib knows it, without asking Telegram: a chat it has in
// memory (getChat), or a channel its chat-info database holds (createSupergroupChat).
async::awaitable<std::optional<std::int64_t>> known_chat(Client& client, std::int64_t chat_id) {
  try {
    co_return chat_of(co_await client.send(requests::get_chat(chat_id)));
  } catch (const TdError& error) {
    if (error.kind != ErrorKind::bad_request) throw;
  }
  if (chat_id >= channel_chat_id_base) co_return std::nullopt;
  try {
    co_return chat_of(co_await client.send(requests::create_supergroup_chat(channel_chat_id_base - chat_id)));
  } catch (const TdError& error) {
    if (error.kind != ErrorKind::bad_request) throw;
  }
  co_return std::nullopt;
}

async::awaitable<std::int64_t> chat_by_id(Client& client, std::int64_t chat_id) {
  if (auto chat = co_await known_chat(client, chat_id)) co_return *chat;
  // The account's chat list may still be loading.
  co_await client.wait_chat_list();
  if (auto chat = co_await known_chat(client, chat_id)) co_return *chat;
  throw ChannelNotFound(fmt::format(
      "chat {} is not known to this account: a numeric id works only for a channel the account has joined or one "
      "resolved by its user name before; give the channel's user name or link",
      chat_id));
}

async::awaitable<std::int64_t> public_chat(Client& client, const std::string& username) {
  co_return chat_of(co_await client.send(requests::search_public_chat(username)));
}

// What a link of another kind is, for the error text.
std::string link_kind(const std::string& type) {
  if (type == "internalLinkTypeChatInvite") return "an invite link";
  if (type == "internalLinkTypeBotStart" || type == "internalLinkTypeBotStartInGroup") return "a bot's start link";
  return "a link of type " + type;
}

async::awaitable<std::int64_t> resolve_name(Client& client, const std::string& name) {
  if (auto chat_id = util::parse_int(name); chat_id && *chat_id != 0) co_return co_await chat_by_id(client, *chat_id);

  // TDLib decides what is a link; anything it does not take for one is a user name.
  std::optional<json::object> link;
  try {
    link = co_await client.send(requests::get_internal_link_type(name));
  } catch (const TdError& error) {
    if (error.kind != ErrorKind::not_found) throw;
  }
  if (!link) co_return co_await public_chat(client, name);

  const auto type = type_of(*link);
  if (type == "internalLinkTypePublicChat") co_return co_await public_chat(client, text_field(*link, "chat_username"));
  if (type == "internalLinkTypeMessage") {
    // The link's chat, which TDLib resolves (the message itself does not matter).
    const auto info = co_await client.send(requests::get_message_link_info(text_field(*link, "url")));
    const auto chat_id = integer_field(info, "chat_id");
    if (chat_id == 0) throw ChannelNotFound("the message link " + name + " leads to no chat this account can see");
    co_return chat_of(co_await client.send(requests::get_chat(chat_id)));
  }
  throw NotAChannel(name + " is " + link_kind(type) + ", not a channel's name");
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

namespace {

// Whether a failure to resolve a name says that the name leads to no channel (rather than
// that Telegram could not answer now).
bool leads_nowhere(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ChannelNotFound&) {
    return true;
  } catch (const NotAChannel&) {
    return true;
  } catch (const TdError& error) {
    return error.kind == ErrorKind::bad_request || error.kind == ErrorKind::not_found;
  } catch (...) {
    return false;
  }
}

}  // namespace

async::awaitable<std::int64_t> resolve_channel(Client& client, const std::string& name) {
  auto& directory = client.channel_cache();
  if (auto chat_id = directory.resolved(name)) co_return *chat_id;
  if (auto failure = directory.unknown(name, std::chrono::steady_clock::now())) {
    metrics::unknown_channel_name_remembered();
    std::rethrow_exception(failure);
  }
  std::optional<std::int64_t> chat_id;
  std::exception_ptr failure;
  try {
    if (auto remembered = directory.remembered(name)) chat_id = co_await known_chat(client, *remembered);
    if (!chat_id) chat_id = co_await resolve_name(client, name);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A numeric id costs Telegram no resolution, and reaches its chat as soon as TDLib has
    // met the chat (by its name, say): only names are remembered as unknown.
    const auto numeric = util::parse_int(name);
    if (!(numeric && *numeric != 0) && leads_nowhere(failure))
      directory.store_unknown(name, failure, std::chrono::steady_clock::now());
    std::rethrow_exception(failure);
  }
  // Two requests that missed on the same name both store; the later one stays.
  directory.store(name, *chat_id);
  co_return *chat_id;
}

async::awaitable<void> load_chat_list(Client& client) {
  client.set_chat_list_loading(true);
  // The Archive too: a joined channel the operator archived is as much the account's.
  for (const std::string_view list : {"chatListMain", "chatListArchive"}) {
    const auto name = list == "chatListMain" ? "main chat list" : "archived chat list";
    try {
      for (int page = 0; page < max_chat_list_pages; ++page)
        co_await client.send(requests::load_chats(list, chat_list_page), Wait::unbounded);
      spdlog::warn("The account's {} was not loaded completely after {} pages", name, max_chat_list_pages);
    } catch (const TdError& error) {
      // Not found: TDLib has loaded the whole list.
      if (error.kind == ErrorKind::not_found)
        spdlog::info("The account's {} is loaded", name);
      else
        spdlog::warn("Loading the account's {} failed: {}", name, error.what());
    } catch (const std::exception& error) {
      spdlog::warn("Loading the account's {} failed: {}", name, error.what());
    }
  }
  client.set_chat_list_loading(false);
}

async::awaitable<std::optional<json::object>> get_message(Client& client, std::int64_t chat_id,
                                                          std::int64_t channel_message_id) {
  // Channel message ids are positive and small; anything else names no message (and
  // would overflow TDLib's numbering).
  if (channel_message_id <= 0 || channel_message_id > max_channel_message_id) co_return std::nullopt;
  try {
    co_return co_await client.send(requests::get_message(chat_id, tdlib_message_id(channel_message_id)));
  } catch (const TdError& error) {
    if (error.kind != ErrorKind::not_found) throw;
  }
  co_return std::nullopt;
}

}  // namespace telegram
