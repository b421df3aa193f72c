/*
 * Turns the query parameters of a search request into a SearchQuery. Absent keyword and channel
 * names become empty strings, left for the caller to check; splitting the names is a separate
 * step.
 */
#include "search/search_query.hpp"

#include "util/parse_int.hpp"
#include "util/split.hpp"

#include <array>
#include <stdexcept>

namespace search {
namespace {

constexpr std::int64_t default_count = 4;
constexpr std::array<std::string_view, 3> pic_on_values = {"true", "1", "yes"};

std::int64_t count_of(const http::Request& request) {
  auto text = request.param("count");
  if (!text) return default_count;
  auto count = util::parse_int(*text);
  // A count that is given but unreadable ends the whole read; only an absent one falls back to 4.
  if (!count) throw http::ClientError("count is not an integer: " + *text);
  return *count;
}

bool pic_of(const http::Request& request) {
  std::string text = request.param("pic").value_or("false");
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto on : pic_on_values)
    if (text == on) return true;
  return false;
}

}  // namespace

SearchQuery read_search_query(const http::Request& request) {
  SearchQuery query;
  query.keyword = request.param("keyword").value_or("");
  query.channel_names = request.param("channelUsername").value_or("");
  query.pic = pic_of(request);
  query.count = count_of(request);
  return query;
}

std::vector<std::string> channel_name_list(std::string_view channel_names) {
  std::vector<std::string> names;
  // Each piece is copied into a string of its own, so the list stays valid after the viewed text
  // is gone.
  for (auto name : util::split(channel_names, ',')) names.emplace_back(name);
  return names;
}

}  // namespace search
