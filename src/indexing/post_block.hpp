#pragma once
// The folded text of a run of 64 consecutive message ids of one channel, kept as one row
// of the SQLite index: a backfill writes a row per 64 posts instead of one per post, FTS5
// indexes each block's trigrams once (about twenty times less work than per post), and a
// short keyword reads one row per 64 posts. A block holds its posts newest first: each
// post's message id and folded length (`parts`, 8 bytes a post) and the folded texts one
// after another (`folded`, no separator: a match is only counted inside one post's text).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace indexing {

// Message ids id >> block_bits share a block.
constexpr int block_bits = 6;

// A block's posts by message id, newest first: their folded texts.
using BlockPosts = std::map<std::uint32_t, std::string, std::greater<>>;

// A block as stored: the parts list and the texts.
struct StoredBlock {
  std::string parts;
  std::string folded;
  bool operator==(const StoredBlock&) const = default;
};

// Reads a stored block; throws std::runtime_error when its two halves disagree.
BlockPosts read_block(std::string_view parts, std::string_view folded);
StoredBlock write_block(const BlockPosts& posts);

// Appends to `found` the ids of the block's posts whose folded text holds `keyword` and
// whose id is below `before` (0: any), newest first, until `found` has `limit` ids.
void find_in_block(std::string_view parts, std::string_view folded, std::string_view keyword, std::int64_t before,
                   std::size_t limit, std::vector<std::int64_t>& found);

}  // namespace indexing
