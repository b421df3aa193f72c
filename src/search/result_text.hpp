#pragma once

#include "search/message_text.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace search {

// One channel's answer: "name$$$" then "link[@id]$$title" per new link, joined by "##".
// A link is left out when the text written so far already contains it.
std::string get_all_messages_text(bool pic, std::string_view channel_name, const std::vector<Message>& messages);

}  // namespace search
