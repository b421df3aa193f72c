#pragma once

#include <string>
#include <string_view>

namespace search {

struct MovieDescription {
  std::string title;        // " " when the text has no 名称：…描述： pair
  std::string description;  // empty then
};

// Reads "名称：<title><whitespace>描述：<description>" from a post's text.
// The title is the shortest text after the first 名称： that is followed by a
// whitespace run and 描述：; both parts are stripped of surrounding whitespace.
MovieDescription extract_movie_description(std::string_view text);

}  // namespace search
