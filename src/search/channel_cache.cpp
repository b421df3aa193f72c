/*
 * Defines the map once, so every user shares one object.
 */
#include "search/channel_cache.hpp"

namespace search {

std::map<std::string, telegram::Chat, std::less<>> channel_cache;

}  // namespace search
