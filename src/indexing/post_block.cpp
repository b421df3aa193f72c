#include "indexing/post_block.hpp"

#include "indexing/store.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace indexing {
namespace {

constexpr std::size_t part_bytes = 8;  // message id and folded length, 32 bits each, little-endian

std::uint32_t word_at(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void append_word(std::string& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Checks that the lengths in `parts` add up to the texts' size.
std::size_t part_count(std::string_view parts, std::string_view folded) {
  if (parts.size() % part_bytes != 0) throw StoreError("a block of the index has a malformed parts list", false);
  std::size_t total = 0;
  for (std::size_t at = 0; at < parts.size(); at += part_bytes) total += word_at(parts, at + 4);
  if (total != folded.size()) throw StoreError("a block of the index has texts of the wrong length", false);
  return parts.size() / part_bytes;
}

// The first occurrence of `needle` (not empty) in `haystack`, or null. Written by hand
// because glibc's memmem runs at about 1 GB/s for the short keywords a walk of a channel
// looks for: this compares a needle's first and last bytes at 16 positions at once
// (SSE2) and checks the rest only where both match, which in UTF-8 text is rare.
const char* find_bytes(std::string_view haystack, std::string_view needle) {
  // (Also keeps a row's empty text, which SQLite hands over as a null pointer, from
  // memchr and memmem.)
  if (haystack.size() < needle.size()) return nullptr;
  if (needle.size() == 1) return static_cast<const char*>(std::memchr(haystack.data(), needle[0], haystack.size()));
  std::size_t at = 0;
#if defined(__SSE2__)
  const std::size_t last = needle.size() - 1;
  const __m128i first_byte = _mm_set1_epi8(needle.front());
  const __m128i last_byte = _mm_set1_epi8(needle.back());
  for (; at + last + 16 <= haystack.size(); at += 16) {
    const auto* block = haystack.data() + at;
    const __m128i starts = _mm_cmpeq_epi8(first_byte, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block)));
    const __m128i ends = _mm_cmpeq_epi8(last_byte, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + last)));
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(starts, ends))); mask != 0;
         mask &= mask - 1) {
      const auto* candidate = block + __builtin_ctz(mask);
      if (std::memcmp(candidate + 1, needle.data() + 1, last - 1) == 0) return candidate;
    }
  }
#endif
  return static_cast<const char*>(::memmem(haystack.data() + at, haystack.size() - at, needle.data(), needle.size()));
}

}  // namespace

BlockPosts read_block(std::string_view parts, std::string_view folded) {
  const std::size_t count = part_count(parts, folded);
  BlockPosts posts;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t length = word_at(parts, i * part_bytes + 4);
    posts[word_at(parts, i * part_bytes)] = std::string(folded.substr(offset, length));
    offset += length;
  }
  return posts;
}

StoredBlock write_block(const BlockPosts& posts) {
  StoredBlock block;
  for (const auto& [id, text] : posts) {
    append_word(block.parts, id);
    append_word(block.parts, static_cast<std::uint32_t>(text.size()));
    block.folded += text;
  }
  return block;
}

void find_in_block(std::string_view parts, std::string_view folded, std::string_view keyword, std::int64_t before,
                   std::size_t limit, std::vector<std::int64_t>& found) {
  const std::size_t count = part_count(parts, folded);
  auto wanted = [&](std::size_t i) { return before <= 0 || std::int64_t{word_at(parts, i * part_bytes)} < before; };
  if (keyword.empty()) {
    for (std::size_t i = 0; i < count && found.size() < limit; ++i)
      if (wanted(i)) found.push_back(word_at(parts, i * part_bytes));
    return;
  }
  // One search over the whole row; a hit is mapped to the post it starts in. A hit that
  // runs past that post's end means no match can start later in the same post (it would
  // end later still), so the search goes on at the next post.
  std::size_t i = 0, start = 0, from = 0;
  while (i < count && found.size() < limit) {
    const char* hit = find_bytes(folded.substr(from), keyword);
    if (!hit) return;
    const auto at = static_cast<std::size_t>(hit - folded.data());
    while (i < count && start + word_at(parts, i * part_bytes + 4) <= at) start += word_at(parts, i++ * part_bytes + 4);
    if (i == count) return;
    const std::size_t end = start + word_at(parts, i * part_bytes + 4);
    if (at + keyword.size() <= end && wanted(i)) found.push_back(word_at(parts, i * part_bytes));
    from = start = end;
    ++i;
  }
}

}  // namespace indexing
