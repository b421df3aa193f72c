#pragma once

#include "telegram/chats.hpp"

#include <map>
#include <string>

namespace search {

// Process-wide: resolved channels by channel name, exactly as received (case and blanks
// kept). Shared by all search requests on the event loop thread, so it needs no lock;
// never cleared, and only successful resolutions are stored.
extern std::map<std::string, telegram::Chat, std::less<>> channel_cache;

}  // namespace search
