#pragma once
// Telegram's links as TDLib reads them (getInternalLinkType, getMessageLinkInfo), for the
// kinds a channel name may be given as: public chats (t.me/name, t.me/s/name,
// telegram.me/name, name.t.me, tg://resolve?domain=name), message links (t.me/name/123,
// t.me/c/123/45, tg://resolve?domain=name&post=5, tg://privatepost?...), invite links
// (t.me/+hash, t.me/joinchat/hash, tg://join?invite=hash) and bot links (?start=,
// ?startgroup=, ?boost). Other t.me pages (login, proxy, iv, ...) are not modelled: the
// stand-in answers them 404 as it does for links that are not Telegram's.

#include "standin.hpp"

#include <optional>
#include <string>

namespace standin {

// TDLib's username rule: a letter, then letters, digits and single "_", at most 32, not
// ending in "_".
bool valid_username(std::string_view name);

// The internalLinkType* object of a link; nothing when TDLib would answer 404.
std::optional<json::object> internal_link_type(std::string_view link);

// What a message link points at: a public chat's username or a private channel's id, and
// the channel's own message id.
struct MessageLink {
  std::string username;
  std::int64_t channel_id = 0;
  std::int64_t post = 0;
};
std::optional<MessageLink> message_link(std::string_view url);

}  // namespace standin
