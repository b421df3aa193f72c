/*
 * Builds one channel's answer in a single string, which doubles as the record of links already
 * written. Links come from each message's search_text, titles from its text.
 */
#include "search/result_text.hpp"

#include "search/link_pattern.hpp"
#include "search/title.hpp"

namespace search {
namespace {

constexpr std::string_view name_end = "$$$";
constexpr std::string_view id_mark = "@";
constexpr std::string_view title_mark = "$$";
constexpr std::string_view entry_end = "##";

}  // namespace

std::string get_all_messages_text(bool pic, std::string_view channel_name, const std::vector<Message>& messages) {
  std::string out(channel_name);
  out += name_end;
  for (const Message& message : messages) {
    const std::vector<std::string_view> links = find_links(message.search_text);
    if (links.empty()) continue;
    const std::string title = extract_movie_description(message.text).title;
    for (std::string_view link : links) {
      // A substring test: after /s/abc, the same host's /s/ab is skipped, while the opposite order
      // keeps both.
      if (out.find(link) != std::string::npos) continue;
      out += link;
      if (pic) {
        out += id_mark;
        out += std::to_string(message.id);
      }
      out += title_mark;
      out += title;
      out += entry_end;
    }
  }
  // Without links the text stays "name$$$", with nothing to trim.
  if (out.ends_with(entry_end)) out.resize(out.size() - entry_end.size());
  return out;
}

}  // namespace search
