// The FTS5 query builder on arbitrary keywords: the query it builds always parses in
// SQLite's FTS5 as the index keeps it (trigram, detail=none), whatever the keyword holds (no
// keyword is read as FTS5 syntax: AND, OR, NOT, NEAR, *, ^, :, column filters,
// parentheses); a phrase gives the keyword back; a post holding a keyword of three code
// points or more is found by its query.
#include "fuzz_check.hpp"
#include "indexing/fold.hpp"
#include "indexing/fts_query.hpp"

#include <sqlite3.h>

#include <string>

namespace {

sqlite3* database() {
  static sqlite3* db = [] {
    sqlite3* made = nullptr;
    sqlite3_open(":memory:", &made);
    sqlite3_exec(made, "CREATE VIRTUAL TABLE f USING fts5(x, tokenize='trigram case_sensitive 1', detail='none')",
                 nullptr, nullptr, nullptr);
    return made;
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string keyword = indexing::fold(fuzz::text_of(data, size));
  if (keyword.find('\0') != std::string::npos) return 0;  // SQLite's text ends at NUL
  FUZZ_CHECK(indexing::keyword_of_phrase(indexing::fts_phrase(keyword)) == keyword);
  const std::string phrase = indexing::fts_trigram_query(keyword);
  if (phrase.empty()) {
    FUZZ_CHECK(indexing::code_points(keyword) < 3);
    return 0;
  }
  sqlite3* db = database();
  sqlite3_exec(db, "DELETE FROM f", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO f(rowid, x) VALUES (1, ?1)", -1, &insert, nullptr);
  const std::string post = "before " + keyword + " after";
  sqlite3_bind_text(insert, 1, post.data(), static_cast<int>(post.size()), SQLITE_TRANSIENT);
  FUZZ_CHECK(sqlite3_step(insert) == SQLITE_DONE);
  sqlite3_finalize(insert);
  sqlite3_stmt* query = nullptr;
  FUZZ_CHECK(sqlite3_prepare_v2(db, "SELECT rowid FROM f WHERE f MATCH ?1", -1, &query, nullptr) == SQLITE_OK);
  sqlite3_bind_text(query, 1, phrase.data(), static_cast<int>(phrase.size()), SQLITE_TRANSIENT);
  const int first = sqlite3_step(query);
  // Parsed: a row or none, never an error (a syntax error would be SQLITE_ERROR).
  FUZZ_CHECK(first == SQLITE_ROW);
  sqlite3_finalize(query);
  return 0;
}
