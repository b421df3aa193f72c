#pragma once
// The folded text of posts of one channel whose message ids share id / 64 (a block), as
// one row of the SQLite index stores it: a search that walks a channel reads a row per
// block rather than per post (SQLite's cost per row, about 1 µs, was most of a walk) and
// runs one substring search over it. A row holds its posts newest first: each post's message id and
// folded length (`parts`, 8 bytes a post) and the folded texts one after another
// (`folded`, no separator: a match is only counted inside one post's text).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace indexing {

// Message ids id >> block_bits share a block.
constexpr int block_bits = 6;

// A row's posts by message id, newest first: their folded texts.
using BlockPosts = std::map<std::uint32_t, std::string, std::greater<>>;

// A row as stored: the parts list and the texts.
struct StoredBlock {
  std::string parts;
  std::string folded;
  bool operator==(const StoredBlock&) const = default;
};

// Reads a stored row; throws StoreError when its two halves disagree (so does
// find_in_block).
BlockPosts read_block(std::string_view parts, std::string_view folded);
StoredBlock write_block(const BlockPosts& posts);

// Appends to `found` the ids of the row's posts whose folded text holds `keyword` and
// whose id is below `before` (0: any), newest first, until `found` has `limit` ids.
void find_in_block(std::string_view parts, std::string_view folded, std::string_view keyword, std::int64_t before,
                   std::size_t limit, std::vector<std::int64_t>& found);

}  // namespace indexing
