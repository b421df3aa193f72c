#include "search/title.hpp"

#include "util/whitespace.hpp"

namespace search {
namespace {

constexpr std::string_view title_label = "名称：";
constexpr std::string_view description_label = "描述：";
constexpr std::string_view no_title = " ";

}  // namespace

MovieDescription extract_movie_description(std::string_view text) {
  using util::char_length;
  using util::strip_whitespace;
  using util::whitespace_at;

  const std::size_t label = text.find(title_label);
  if (label == std::string_view::npos) return {std::string(no_title), {}};
  const std::size_t title_begin = label + title_label.size();

  // The title ends where the first whitespace run that is directly followed by
  // 描述： begins; every run that is not is part of the title.
  std::size_t pos = title_begin;
  while (pos < text.size()) {
    std::size_t run_end = pos;
    while (run_end < text.size()) {
      const std::size_t length = whitespace_at(text, run_end);
      if (length == 0) break;
      run_end += length;
    }
    if (run_end == pos) {
      pos += char_length(text, pos);
      continue;
    }
    if (text.substr(run_end).starts_with(description_label)) {
      const auto title = text.substr(title_begin, pos - title_begin);
      const auto description = text.substr(run_end + description_label.size());
      return {std::string(strip_whitespace(title)), std::string(strip_whitespace(description))};
    }
    pos = run_end;
  }
  return {std::string(no_title), {}};
}

}  // namespace search
