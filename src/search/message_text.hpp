#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>

namespace search {

// A post as the searches keep it.
struct Message {
  std::int64_t id;          // the channel's own message id
  std::string text;         // plain text of the post, for the title
  std::string search_text;  // rendering of the whole message, for the links
  std::int64_t date = 0;    // when it was posted, Unix time
};

// Plain text of a TDLib `message`: the text of a text post or the caption of a
// photo, video, document, animation, audio or voice note; empty otherwise.
std::string message_text(const boost::json::object& message);

// Every scalar value of the message object, depth first in field order, one per line.
std::string search_text(const boost::json::object& message);

}  // namespace search
