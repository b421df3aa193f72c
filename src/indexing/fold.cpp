/*
 * Folds text through ICU and counts code points by looking at UTF-8 lead bytes. Neither function
 * throws on an ICU error: fold then hands back its input as it came.
 */
#include "indexing/fold.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace indexing {

std::string fold(std::string_view text) {
  UErrorCode error = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCCasefoldInstance(error);
  if (U_FAILURE(error) || !normalizer) return std::string(text);
  const auto source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  const icu::UnicodeString folded = normalizer->normalize(source, error);
  if (U_FAILURE(error)) return std::string(text);
  std::string out;
  folded.toUTF8String(out);
  return out;
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char byte : text)
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  // Continuation bytes have the form 10xxxxxx and are skipped, so the two bytes of "é" count once.
  return count;
}

}  // namespace indexing
