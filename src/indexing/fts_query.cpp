/*
 * Builds FTS5 query text from keywords. A folded keyword is cut into overlapping runs of three
 * code points, some are chosen when there are too many, repeats are dropped, and each one left
 * goes through the same quoting as a whole keyword.
 */
#include "indexing/fts_query.hpp"

#include <set>
#include <vector>

namespace indexing {

std::string fts_phrase(std::string_view keyword) {
  std::string phrase;
  phrase.reserve(keyword.size() + 2);
  phrase += '"';
  for (const char c : keyword) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  phrase += '"';
  return phrase;
}

std::string fts_trigram_query(std::string_view folded_keyword, std::size_t max_trigrams) {
  // Where each code point starts.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < folded_keyword.size(); ++i)
    if ((static_cast<unsigned char>(folded_keyword[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() < 3) return {};
  // The end of the text closes the last trigram: "abcd" gives starts 0 to 4, hence two trigrams,
  // and starts[i + 3] stays in range.
  starts.push_back(folded_keyword.size());
  const std::size_t count = starts.size() - 3;  // trigrams
  std::vector<std::size_t> chosen;
  if (count <= max_trigrams || max_trigrams < 2) {
    for (std::size_t i = 0; i < count; ++i) chosen.push_back(i);
  } else {
    // Spread over the keyword, the first and the last always.
    for (std::size_t k = 0; k < max_trigrams; ++k) chosen.push_back(k * (count - 1) / (max_trigrams - 1));
  }
  std::set<std::string_view> seen;
  std::string query;
  for (const auto i : chosen) {
    const auto trigram = folded_keyword.substr(starts[i], starts[i + 3] - starts[i]);
    if (!seen.insert(trigram).second) continue;
    if (!query.empty()) query += " AND ";
    query += fts_phrase(trigram);
  }
  return query;
}

std::string keyword_of_phrase(std::string_view phrase) {
  std::string keyword;
  if (phrase.size() < 2) return keyword;
  const auto inner = phrase.substr(1, phrase.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    keyword += inner[i];
    // Skips the second quote of a doubled pair, so a""b inside the phrase gives a"b.
    if (inner[i] == '"') ++i;
  }
  return keyword;
}

}  // namespace indexing
