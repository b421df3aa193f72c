#pragma once
// The query parameters of GET /, read without the event loop.

#include "http/message.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace search {

struct SearchQuery {
  std::string keyword;        // empty when absent
  std::string channel_names;  // channelUsername as given: names separated by ","; empty when absent
  bool pic = false;           // "true", "1" or "yes" in any ASCII case
  std::int64_t count = 0;     // 4 when absent
};

// Reads keyword, channelUsername, pic and count. Throws std::invalid_argument when count
// is given but is not an integer (the server then answers with its internal-error reply).
SearchQuery read_search_query(const http::Request& request);

// The names of a channelUsername value: the pieces between commas, empty ones kept.
std::vector<std::string> channel_name_list(std::string_view channel_names);

}  // namespace search
