#pragma once
// How the index compares text: Unicode NFKC with case folding (ICU's NFKC_Casefold), the
// same for a post's text and for a keyword, so that "ＡＢＣ", "abc" and "ABC" are one.

#include <cstddef>
#include <string>
#include <string_view>

namespace indexing {

// The folded form of UTF-8 text; bytes that are not UTF-8 become U+FFFD first.
std::string fold(std::string_view text);

// Code points of UTF-8 text (a byte that starts no code point counts as one).
std::size_t code_points(std::string_view text);

}  // namespace indexing
