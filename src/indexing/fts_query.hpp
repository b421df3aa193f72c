#pragma once
// The one way a keyword becomes an FTS5 query: a single phrase in double quotes, every
// character of the keyword inside it taken literally (FTS5 reads nothing inside a quoted
// string but a doubled quote), so that no keyword can be read as FTS5's syntax (AND, OR,
// NOT, NEAR, *, ^, :, parentheses, column filters). The query still travels to SQLite as a
// bound parameter, never inside the SQL text.

#include <cstddef>
#include <string>
#include <string_view>

namespace indexing {

// `"` + the keyword with each `"` doubled + `"`.
std::string fts_phrase(std::string_view keyword);

// The FTS5 query for a folded keyword of three code points or more against the trigram
// index (kept with detail=none, which takes no phrase of several tokens): each of its
// distinct trigrams as a phrase of its own (fts_phrase), joined by AND; at most
// `max_trigrams` of them, spread over the keyword. It finds every post that holds the
// keyword, and some that hold its trigrams elsewhere: the store keeps only the posts
// that hold the keyword itself. Empty for a shorter keyword.
std::string fts_trigram_query(std::string_view folded_keyword, std::size_t max_trigrams = 12);

// The keyword back from a phrase fts_phrase made; for the fuzz target and tests.
std::string keyword_of_phrase(std::string_view phrase);

}  // namespace indexing
