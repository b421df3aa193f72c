#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace search {

struct Message {
  std::int64_t id;          // the channel's own message id
  std::string text;         // plain text of the post, for the title
  std::string search_text;  // rendering of the whole message, for the links
  std::int64_t date = 0;    // when it was posted, Unix time
};

// One channel's answer: "name$$$" then "link[@id]$$title" per new link, joined by "##".
// A link is left out when the text written so far already contains it.
std::string get_all_messages_text(bool pic, std::string_view channel_name, const std::vector<Message>& messages);

}  // namespace search
