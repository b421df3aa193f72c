#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>

namespace search {

// Plain text of a TDLib `message`: the text of a text post or the caption of a
// photo, video, document, animation, audio or voice note; empty otherwise.
std::string message_text(const boost::json::object& message);

// Every scalar value of the message object, depth first in field order, one per line.
std::string search_text(const boost::json::object& message);

}  // namespace search
