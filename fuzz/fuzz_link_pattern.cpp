// The share-link matcher and the channel result text on arbitrary text: the links found
// are pieces of the text, in order and apart, each a whole match of its own; the result
// text names every one of them.
#include "fuzz_check.hpp"
#include "search/link_pattern.hpp"
#include "search/result_text.hpp"

#include <string>

namespace {

bool starts_with_http(std::string_view link) {
  if (link.size() < 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if ((link[i] | 0x20) != "http"[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  // Before the first NUL: the post text (for the title); after it: the search text.
  const auto nul = input.find('\0');
  const std::string_view post_text = input.substr(0, nul);
  const std::string_view search_text = nul == std::string_view::npos ? input : input.substr(nul + 1);

  const auto links = search::find_links(search_text);
  const char* free_from = search_text.data();
  for (const auto link : links) {
    FUZZ_CHECK(link.data() >= free_from);
    FUZZ_CHECK(link.data() + link.size() <= search_text.data() + search_text.size());
    FUZZ_CHECK(starts_with_http(link));
    FUZZ_CHECK(link.find("://") != std::string_view::npos);
    free_from = link.data() + link.size();
    // The matcher, run on the link alone, finds exactly that link.
    const auto again = search::find_links(link);
    FUZZ_CHECK(again.size() == 1 && again.front() == link);
  }

  const std::vector<search::Message> messages{{7, std::string(post_text), std::string(search_text)},
                                              {8, std::string(search_text), std::string(post_text)}};
  for (const bool pic : {false, true}) {
    const std::string out = search::get_all_messages_text(pic, "channel", messages);
    FUZZ_CHECK(out.starts_with("channel$$$"));
    for (const auto link : links) FUZZ_CHECK(out.find(link) != std::string::npos);
    if (links.empty() && search::find_links(post_text).empty()) FUZZ_CHECK(out == "channel$$$");
  }
  return 0;
}
