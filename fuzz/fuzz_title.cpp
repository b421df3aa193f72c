// Title extraction on arbitrary text: never reads outside the text; what it strips is
// stripped for good; a title and description come only from a labelled post.
#include "fuzz_check.hpp"
#include "search/title.hpp"
#include "util/whitespace.hpp"

#include <string>

namespace {

bool inside(std::string_view piece, std::string_view whole) {
  return piece.data() >= whole.data() && piece.data() + piece.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  const auto stripped = util::strip_whitespace(text);
  FUZZ_CHECK(inside(stripped, text));
  FUZZ_CHECK(util::strip_whitespace(stripped) == stripped);

  const auto movie = search::extract_movie_description(text);
  if (movie.title == " " && movie.description.empty()) return 0;
  FUZZ_CHECK(text.find("名称：") != std::string_view::npos);
  FUZZ_CHECK(text.find("描述：") != std::string_view::npos);
  FUZZ_CHECK(util::strip_whitespace(movie.title) == movie.title);
  FUZZ_CHECK(util::strip_whitespace(movie.description) == movie.description);
  FUZZ_CHECK(text.find(movie.title) != std::string_view::npos);
  // The description runs to the end of the text, trailing whitespace aside.
  FUZZ_CHECK(util::strip_whitespace(text).ends_with(movie.description));
  return 0;
}
