// The index in one SQLite file: WAL, a schema version in PRAGMA user_version with a
// migration per version. A post's shown text and links are a row of `posts`; what a
// keyword is matched against is kept folded in blocks of 64 message ids (post_block.hpp),
// with FTS5's trigram index over the blocks' rows for keywords of three code points and
// more (it names the rows that may hold the keyword), and a newest-first walk of the
// channel's blocks for shorter ones; either way find_in_block finds the posts inside each
// row.
//
// A block is kept in one or more rows of `blocks` (at most max_block_rows), each holding
// the posts written together: a backfill's page adds a row to the block the page before
// ended in rather than rewriting it, since rewriting a row makes FTS5 take all its
// trigrams out and put them back. Live posts add a row each until the block has too many;
// then its rows are merged into one.
//
// FTS5 takes in rows later than they are written: a new or changed row is listed in
// `unindexed`, searched by scanning it, and added to FTS5 by index_backlog (the indexer
// calls it while the writes leave the store idle). Trigram indexing costs five times what
// the rest of a write does, so a backfill runs at the speed of the rest, its posts
// searchable at once, and the trigram index follows.
//
// A post's row id is (channel key << 32) | (max_post_id - message id), a block row's is
// (channel key << 32) | (max_block - message id / 64) << 6 | slot, so that a channel's
// posts and blocks are each one range of row ids, newest first: a search walks that range
// upwards and stops at `limit`, in FTS5 (which reads rowid ranges in order from its own
// index) and in the table alike; and a backfill, which goes from the newest message to the
// oldest, appends to the b-trees instead of splitting their pages half empty.
#include "indexing/fold.hpp"
#include "indexing/fts_query.hpp"
#include "indexing/post_block.hpp"
#include "indexing/store.hpp"

#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

namespace indexing {
namespace {

bool is_disk_failure(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN;
}

[[noreturn]] void fail(sqlite3* db, int code, const std::string& doing) {
  throw StoreError(doing + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(code)), is_disk_failure(code));
}

// One prepared statement, reset after each use.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    const int code = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
    if (code != SQLITE_OK) fail(db, code, std::string("preparing ") + sql);
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int at, std::int64_t value) {
    sqlite3_bind_int64(statement_, at, value);
    return *this;
  }
  Statement& bind(int at, const std::string& value) {
    sqlite3_bind_text(statement_, at, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind_blob(int at, const std::string& value) {
    sqlite3_bind_blob(statement_, at, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // True while there is a row.
  bool step() {
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    sqlite3_reset(statement_);
    fail(db_, code, "running " + std::string(sqlite3_sql(statement_)));
  }
  void run() {
    step();
    reset();
  }
  void reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  std::int64_t integer(int column) { return sqlite3_column_int64(statement_, column); }
  std::string text(int column) { return std::string(view(column)); }
  // The column's bytes, valid until the next step or reset.
  std::string_view view(int column) {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
    return data ? std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                : std::string_view();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

// Schema 1: a row per post, FTS5 over each post's folded text.
constexpr const char* schema_1 = R"sql(
CREATE TABLE channels(
  key INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  chat_id INTEGER NOT NULL DEFAULT 0,
  title TEXT NOT NULL DEFAULT '',
  backfill_from INTEGER NOT NULL DEFAULT 0,
  backfill_done INTEGER NOT NULL DEFAULT 0,
  head INTEGER NOT NULL DEFAULT 0,
  last_heard INTEGER NOT NULL DEFAULT 0);
CREATE TABLE posts(
  id INTEGER PRIMARY KEY,
  date INTEGER NOT NULL,
  album INTEGER NOT NULL,
  text TEXT NOT NULL,
  links TEXT NOT NULL,
  folded TEXT NOT NULL);
CREATE VIRTUAL TABLE posts_fts USING fts5(folded, content='posts', content_rowid='id',
                                          tokenize='trigram case_sensitive 1', detail='none');
CREATE TRIGGER posts_added AFTER INSERT ON posts BEGIN
  INSERT INTO posts_fts(rowid, folded) VALUES (new.id, new.folded);
END;
CREATE TRIGGER posts_removed AFTER DELETE ON posts BEGIN
  INSERT INTO posts_fts(posts_fts, rowid, folded) VALUES ('delete', old.id, old.folded);
END;
CREATE TRIGGER posts_changed AFTER UPDATE OF folded ON posts BEGIN
  INSERT INTO posts_fts(posts_fts, rowid, folded) VALUES ('delete', old.id, old.folded);
  INSERT INTO posts_fts(rowid, folded) VALUES (new.id, new.folded);
END;
)sql";
// Schema 2: the folded texts move into blocks (filled from the posts' by the migration),
// FTS5 indexes the blocks.
constexpr const char* blocks_schema = R"sql(
CREATE TABLE blocks(
  id INTEGER PRIMARY KEY,
  parts BLOB NOT NULL,
  folded TEXT NOT NULL);
CREATE TABLE unindexed(id INTEGER PRIMARY KEY);
CREATE VIRTUAL TABLE blocks_fts USING fts5(folded, content='blocks', content_rowid='id',
                                           tokenize='trigram case_sensitive 1', detail='none');
CREATE TRIGGER blocks_added AFTER INSERT ON blocks BEGIN
  INSERT INTO unindexed(id) VALUES (new.id);
END;
CREATE TRIGGER blocks_removed AFTER DELETE ON blocks BEGIN
  INSERT INTO blocks_fts(blocks_fts, rowid, folded) SELECT 'delete', old.id, old.folded
    WHERE NOT EXISTS (SELECT 1 FROM unindexed WHERE id = old.id);
  DELETE FROM unindexed WHERE id = old.id;
END;
CREATE TRIGGER blocks_changed AFTER UPDATE OF folded ON blocks BEGIN
  INSERT INTO blocks_fts(blocks_fts, rowid, folded) SELECT 'delete', old.id, old.folded
    WHERE NOT EXISTS (SELECT 1 FROM unindexed WHERE id = old.id);
  INSERT OR IGNORE INTO unindexed(id) VALUES (new.id);
END;
)sql";
constexpr const char* posts_fts_dropped = R"sql(
DROP TRIGGER posts_added;
DROP TRIGGER posts_removed;
DROP TRIGGER posts_changed;
DROP TABLE posts_fts;
ALTER TABLE posts DROP COLUMN folded;
)sql";
constexpr int schema_version = 2;

std::int64_t row_id(std::int64_t key, std::int64_t id) { return (key << 32) | (max_post_id - id); }
std::int64_t id_of_row(std::int64_t row) { return max_post_id - (row & max_post_id); }
// The row ids of the channel's posts: from its newest possible post to its oldest.
std::int64_t first_row(std::int64_t key) { return row_id(key, max_post_id); }
std::int64_t last_row(std::int64_t key) { return row_id(key, 1); }

// A channel's blocks are numbered newest first: (key << 26) | (max_block - message id / 64);
// a block's rows are that number << slot_bits | slot.
constexpr std::int64_t max_block = max_post_id >> block_bits;
constexpr int slot_bits = 6;  // room for a row per post of a block
constexpr std::size_t max_block_rows = 8;
std::int64_t block_of(std::int64_t key, std::int64_t id) {
  return (key << (32 - block_bits)) | (max_block - (id >> block_bits));
}
std::int64_t first_slot(std::int64_t block) { return block << slot_bits; }
std::int64_t last_slot(std::int64_t block) { return (block << slot_bits) | ((1 << slot_bits) - 1); }

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=ON");
    exec("PRAGMA cache_size=-65536");
    // Searches read the file through a mapping rather than copying each page into the
    // connection's cache (a first scan of a channel took five times as long); SQLite caps
    // the mapping at its compiled-in maximum.
    exec("PRAGMA mmap_size=17179869184");
    // The write-ahead log is cut back to this after each checkpoint (it keeps its largest
    // size otherwise).
    exec("PRAGMA journal_size_limit=16777216");
    migrate();
    insert_post_ = std::make_unique<Statement>(db_,
                                               "INSERT INTO posts(id, date, album, text, links) "
                                               "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(id) DO UPDATE SET "
                                               "date = excluded.date, album = excluded.album, text = excluded.text, "
                                               "links = excluded.links "
                                               "WHERE text IS NOT excluded.text OR links IS NOT excluded.links "
                                               "OR date IS NOT excluded.date OR album IS NOT excluded.album");
    delete_post_ = std::make_unique<Statement>(db_, "DELETE FROM posts WHERE id = ?1");
    read_post_ = std::make_unique<Statement>(db_, "SELECT date, album, text, links FROM posts WHERE id = ?1");
    read_block_ = std::make_unique<Statement>(db_, "SELECT id, parts, folded FROM blocks WHERE id BETWEEN ?1 AND ?2");
    insert_block_ = std::make_unique<Statement>(db_, "INSERT INTO blocks(id, parts, folded) VALUES (?1, ?2, ?3)");
    update_block_ = std::make_unique<Statement>(db_, "UPDATE blocks SET parts = ?2, folded = ?3 WHERE id = ?1");
    delete_block_ = std::make_unique<Statement>(db_, "DELETE FROM blocks WHERE id = ?1");
    save_channel_ = std::make_unique<Statement>(
        db_,
        "UPDATE channels SET chat_id = ?2, title = ?3, backfill_from = ?4, backfill_done = ?5, head = ?6, "
        "last_heard = ?7 WHERE key = ?1");
    fts_search_ =
        std::make_unique<Statement>(db_,
                                    "SELECT id, parts, folded FROM blocks WHERE id BETWEEN ?2 AND ?3 AND "
                                    "(id IN (SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ?1 "
                                    "AND rowid BETWEEN ?2 AND ?3) OR "
                                    "id IN (SELECT id FROM unindexed WHERE id BETWEEN ?2 AND ?3)) ORDER BY id");
    scan_search_ =
        std::make_unique<Statement>(db_, "SELECT id, parts, folded FROM blocks WHERE id BETWEEN ?1 AND ?2 ORDER BY id");
  }
  ~SqliteStore() override {
    for (auto* statement : {&insert_post_, &delete_post_, &read_post_, &read_block_, &insert_block_, &update_block_,
                            &delete_block_, &save_channel_, &fts_search_, &scan_search_})
      statement->reset();
    sqlite3_close_v2(db_);
  }

  std::vector<ChannelRow> channels() override {
    Statement select(db_,
                     "SELECT key, name, chat_id, title, backfill_from, backfill_done, head, last_heard FROM channels "
                     "ORDER BY key");
    std::vector<ChannelRow> rows;
    while (select.step()) rows.push_back(row_of(select));
    return rows;
  }

  std::optional<ChannelRow> channel(const std::string& name) override {
    Statement select(db_,
                     "SELECT key, name, chat_id, title, backfill_from, backfill_done, head, last_heard FROM channels "
                     "WHERE name = ?1");
    select.bind(1, name);
    if (!select.step()) return std::nullopt;
    return row_of(select);
  }

  std::string where() override { return path_; }

  ChannelRow add_channel(const std::string& name) override {
    Statement insert(db_, "INSERT INTO channels(name) VALUES (?1) ON CONFLICT(name) DO NOTHING");
    insert.bind(1, name).run();
    Statement select(db_,
                     "SELECT key, name, chat_id, title, backfill_from, backfill_done, head, last_heard FROM channels "
                     "WHERE name = ?1");
    select.bind(1, name);
    if (!select.step()) throw StoreError("the channel just added is not there", false);
    return row_of(select);
  }

  bool remove_channel(const std::string& name) override {
    Transaction transaction(*this);
    Statement select(db_, "SELECT key FROM channels WHERE name = ?1");
    select.bind(1, name);
    if (!select.step()) return false;
    const auto key = select.integer(0);
    select.reset();
    Statement posts(db_, "DELETE FROM posts WHERE id BETWEEN ?1 AND ?2");
    posts.bind(1, first_row(key)).bind(2, last_row(key)).run();
    Statement blocks(db_, "DELETE FROM blocks WHERE id BETWEEN ?1 AND ?2");
    blocks.bind(1, first_slot(block_of(key, max_post_id))).bind(2, last_slot(block_of(key, 0))).run();
    Statement channel(db_, "DELETE FROM channels WHERE key = ?1");
    channel.bind(1, key).run();
    transaction.commit();
    return true;
  }

  void save_channel(const ChannelRow& row) override {
    save_channel_->bind(1, row.key)
        .bind(2, row.chat_id)
        .bind(3, row.title)
        .bind(4, row.backfill_from)
        .bind(5, std::int64_t{row.backfill_done})
        .bind(6, row.head)
        .bind(7, row.last_heard)
        .run();
  }

  void put_posts(const std::vector<Post>& posts, const ChannelRow& row) override {
    Transaction transaction(*this);
    save_channel(row);
    // A channel removed meanwhile keeps no posts (a later channel may get its key).
    if (sqlite3_changes(db_) == 0) return;
    // The folded texts by block, written once per block after the page's rows.
    std::map<std::int64_t, BlockPosts> blocks;
    for (const auto& post : posts) {
      if (post.id < 1 || post.id > max_post_id) continue;
      insert_post_->bind(1, row_id(row.key, post.id))
          .bind(2, post.date)
          .bind(3, post.album)
          .bind(4, post.text)
          .bind(5, post.links)
          .run();
      blocks[block_of(row.key, post.id)][static_cast<std::uint32_t>(post.id)] = fold(post.searchable);
    }
    for (auto& [block, texts] : blocks) change_block(block, std::move(texts), {});
    transaction.commit();
  }

  void delete_posts(std::int64_t key, const std::vector<std::int64_t>& ids) override {
    Transaction transaction(*this);
    std::map<std::int64_t, std::vector<std::uint32_t>> blocks;
    for (const auto id : ids) {
      if (id < 1 || id > max_post_id) continue;
      delete_post_->bind(1, row_id(key, id)).run();
      blocks[block_of(key, id)].push_back(static_cast<std::uint32_t>(id));
    }
    for (const auto& [block, gone] : blocks) change_block(block, {}, gone);
    transaction.commit();
  }

  std::vector<std::int64_t> post_ids(std::int64_t key, std::int64_t low, std::int64_t high) override {
    std::vector<std::int64_t> ids;
    low = std::max<std::int64_t>(low, 1);
    high = std::min(high, max_post_id);
    if (low > high) return ids;
    Statement select(db_, "SELECT id FROM posts WHERE id BETWEEN ?1 AND ?2 ORDER BY id");
    select.bind(1, row_id(key, high)).bind(2, row_id(key, low));
    while (select.step()) ids.push_back(id_of_row(select.integer(0)));
    return ids;
  }

  std::vector<Post> search(std::int64_t key, const std::string& keyword, std::int64_t limit,
                           std::int64_t before) override {
    const std::string folded = fold(keyword);
    if (before > 0) before = std::min(before, max_post_id + 1);
    const std::int64_t low = first_slot(block_of(key, before > 0 ? before - 1 : max_post_id));
    const std::int64_t high = last_slot(block_of(key, 0));
    std::vector<Post> found;
    if (before == 1 || limit <= 0) return found;
    // FTS5's trigram index names the block rows holding every trigram of a keyword of three
    // code points or more (with the rows it has yet to take in); shorter keywords walk the
    // channel's block rows newest first. Either way find_in_block finds the posts that hold
    // the keyword itself, a block at a time (its rows may interleave), until `limit` have.
    std::vector<std::int64_t> ids, in_block;
    std::int64_t block = -1;
    const auto wanted = static_cast<std::size_t>(limit);
    auto take_block = [&] {
      std::sort(in_block.begin(), in_block.end(), std::greater<>());
      for (const auto id : in_block)
        if (ids.size() < wanted) ids.push_back(id);
      in_block.clear();
    };
    Statement& query = code_points(folded) >= 3 ? *fts_search_ : *scan_search_;
    if (&query == fts_search_.get())
      query.bind(1, fts_trigram_query(folded)).bind(2, low).bind(3, high);
    else
      query.bind(1, low).bind(2, high);
    try {
      while (query.step()) {
        if (query.integer(0) >> slot_bits != block) {
          take_block();
          if (ids.size() >= wanted) break;
          block = query.integer(0) >> slot_bits;
        }
        find_in_block(query.view(1), query.view(2), folded, before, SIZE_MAX, in_block);  // all: rows interleave
      }
      take_block();
    } catch (...) {
      query.reset();
      throw;
    }
    query.reset();
    for (const auto id : ids) {
      Statement& read = *read_post_;
      read.bind(1, row_id(key, id));
      if (read.step()) {
        Post post;
        post.id = id;
        post.date = read.integer(0);
        post.album = read.integer(1);
        post.text = read.text(2);
        post.links = read.text(3);
        found.push_back(std::move(post));
      }
      read.reset();
    }
    return found;
  }

  bool index_backlog(std::size_t rows) override {
    Transaction transaction(*this);
    std::vector<std::int64_t> ids;
    Statement pick(db_, "SELECT id FROM unindexed ORDER BY id LIMIT ?1");
    pick.bind(1, static_cast<std::int64_t>(rows));
    while (pick.step()) ids.push_back(pick.integer(0));
    pick.reset();
    Statement add(db_, "INSERT INTO blocks_fts(rowid, folded) SELECT id, folded FROM blocks WHERE id = ?1");
    Statement done(db_, "DELETE FROM unindexed WHERE id = ?1");
    for (const auto id : ids) {
      add.bind(1, id).run();
      done.bind(1, id).run();
    }
    transaction.commit();
    return ids.size() == rows;
  }

  // The file is mapped (mmap_size): a first walk of a channel after a start or a backfill
  // took 3 to 15 times as long as the next, the kernel mapping the channel's pages one
  // fault at a time among those of the other channels written beside them.
  std::int64_t warm(std::int64_t key, std::int64_t from) override {
    constexpr std::int64_t rows = 16;  // about 1,000 posts
    Statement read(db_, "SELECT id, length(folded) FROM blocks WHERE id BETWEEN ?1 AND ?2 ORDER BY id LIMIT ?3");
    read.bind(1, std::max(from, first_slot(block_of(key, max_post_id))))
        .bind(2, last_slot(block_of(key, 0)))
        .bind(3, rows);
    std::int64_t last = 0, count = 0;
    while (read.step()) last = read.integer(0), ++count;
    return count == rows ? last + 1 : 0;
  }

  std::int64_t backlog() override {
    Statement count(db_, "SELECT count(*) FROM unindexed");
    return count.step() ? count.integer(0) : 0;
  }

  ChannelStats stats(std::int64_t key) override {
    ChannelStats stats;
    Statement count(db_, "SELECT count(*), min(id), max(id) FROM posts WHERE id BETWEEN ?1 AND ?2");
    count.bind(1, first_row(key)).bind(2, last_row(key));
    if (count.step()) {
      stats.messages = count.integer(0);
      if (stats.messages > 0) {
        const auto newest = count.integer(1), oldest = count.integer(2);
        stats.oldest_id = id_of_row(oldest);
        stats.newest_id = id_of_row(newest);
        Statement date(db_, "SELECT date FROM posts WHERE id = ?1");
        if (date.bind(1, oldest).step()) stats.oldest_date = date.integer(0);
        date.reset();
        if (date.bind(1, newest).step()) stats.newest_date = date.integer(0);
        date.reset();
      }
    }
    return stats;
  }

  void checkpoint() override {
    char* message = nullptr;
    sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, &message);
    sqlite3_free(message);
  }

  std::uint64_t file_bytes() override {
    std::uint64_t total = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat info {};
      if (::stat((path_ + suffix).c_str(), &info) == 0) total += static_cast<std::uint64_t>(info.st_size);
    }
    return total;
  }

 private:
  // BEGIN IMMEDIATE ... COMMIT, rolled back when left without commit().
  class Transaction {
   public:
    explicit Transaction(SqliteStore& store) : store_(store) { store_.exec("BEGIN IMMEDIATE"); }
    ~Transaction() {
      if (!done_) sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
      store_.exec("COMMIT");
      done_ = true;
    }

   private:
    SqliteStore& store_;
    bool done_ = false;
  };

  static ChannelRow row_of(Statement& select) {
    ChannelRow row;
    row.key = select.integer(0);
    row.name = select.text(1);
    row.chat_id = select.integer(2);
    row.title = select.text(3);
    row.backfill_from = select.integer(4);
    row.backfill_done = select.integer(5) != 0;
    row.head = select.integer(6);
    row.last_heard = select.integer(7);
    return row;
  }

  void exec(const std::string& sql) {
    char* message = nullptr;
    const int code = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (code != SQLITE_OK) {
      const std::string text = message ? message : sqlite3_errstr(code);
      sqlite3_free(message);
      throw StoreError(sql.substr(0, 40) + ": " + text, is_disk_failure(code));
    }
  }

  int user_version() {
    Statement version(db_, "PRAGMA user_version");
    return version.step() ? static_cast<int>(version.integer(0)) : 0;
  }

  void migrate() {
    for (;;) {
      Transaction transaction(*this);
      // (Read inside the transaction: the process's second connection may come second.)
      const int version = user_version();
      if (version > schema_version)
        throw StoreError("the index was written by a newer tgate (schema " + std::to_string(version) + ")", false);
      if (version == schema_version) return;
      if (version == 0) {
        exec(schema_1);
      } else if (version == 1) {
        exec(blocks_schema);
        fill_blocks_from_posts();
        exec(posts_fts_dropped);
      }
      exec("PRAGMA user_version = " + std::to_string(version + 1));
      transaction.commit();
    }
  }

  // Schema 1 to 2: every post's folded text into its block.
  void fill_blocks_from_posts() {
    Statement insert(db_, "INSERT INTO blocks(id, parts, folded) VALUES (?1, ?2, ?3)");
    auto write = [&](std::int64_t block, const BlockPosts& posts) {
      const StoredBlock stored = write_block(posts);
      insert.bind(1, first_slot(block)).bind_blob(2, stored.parts).bind(3, stored.folded).run();
    };
    Statement posts(db_, "SELECT id, folded FROM posts ORDER BY id");
    std::int64_t block = -1;
    BlockPosts kept;
    while (posts.step()) {
      const std::int64_t row = posts.integer(0), key = row >> 32, id = id_of_row(row);
      if (block_of(key, id) != block && !kept.empty()) write(block, kept), kept.clear();
      block = block_of(key, id);
      kept[static_cast<std::uint32_t>(id)] = posts.text(1);
    }
    if (!kept.empty()) write(block, kept);
  }

  // Writes posts new to the block or changed (`texts`) and removes `gone` from it: a post
  // whose text changed leaves its row for the new one; the new posts go in a row of their
  // own, or, when the block would have more than max_block_rows rows, all its rows are
  // merged into one. Rows not touched are not written (FTS5 keeps their trigrams).
  void change_block(std::int64_t block, BlockPosts texts, const std::vector<std::uint32_t>& gone) {
    struct Row {
      std::int64_t id;
      BlockPosts posts;
      bool changed = false;
    };
    std::vector<Row> rows;
    read_block_->bind(1, first_slot(block)).bind(2, last_slot(block));
    try {
      while (read_block_->step())
        rows.push_back({read_block_->integer(0), read_block(read_block_->view(1), read_block_->view(2))});
    } catch (...) {
      read_block_->reset();
      throw;
    }
    read_block_->reset();
    for (auto& row : rows) {
      for (auto post = row.posts.begin(); post != row.posts.end();) {
        bool leaves;  // the post is deleted, or changed and so moves to the new row
        if (const auto update = texts.find(post->first); update != texts.end()) {
          leaves = update->second != post->second;
          if (!leaves) texts.erase(update);  // unchanged: nothing to write
        } else {
          leaves = std::find(gone.begin(), gone.end(), post->first) != gone.end();
        }
        if (leaves) {
          post = row.posts.erase(post);
          row.changed = true;
        } else {
          ++post;
        }
      }
    }
    const auto kept = std::count_if(rows.begin(), rows.end(), [](const Row& row) { return !row.posts.empty(); });
    if (!texts.empty() && static_cast<std::size_t>(kept) + 1 > max_block_rows) {
      for (auto& row : rows) {
        texts.merge(row.posts);
        row.posts.clear();
        row.changed = true;
      }
    }
    std::uint64_t taken = 0;  // slots of the rows that stay
    for (auto& row : rows) {
      if (!row.posts.empty()) taken |= std::uint64_t{1} << (row.id & ((1 << slot_bits) - 1));
      if (!row.changed) continue;
      if (row.posts.empty()) {
        delete_block_->bind(1, row.id).run();
      } else {
        const StoredBlock stored = write_block(row.posts);
        update_block_->bind(1, row.id).bind_blob(2, stored.parts).bind(3, stored.folded).run();
      }
    }
    if (texts.empty()) return;
    const int slot = std::countr_one(taken);
    if (slot >= (1 << slot_bits)) throw StoreError("a block of the index has no free row", false);
    const StoredBlock stored = write_block(texts);
    insert_block_->bind(1, first_slot(block) | slot).bind_blob(2, stored.parts).bind(3, stored.folded).run();
  }

  sqlite3* db_;
  std::string path_;
  std::unique_ptr<Statement> insert_post_, delete_post_, read_post_, read_block_, insert_block_, update_block_,
      delete_block_, save_channel_, fts_search_, scan_search_;
};

sqlite3* open_database(const std::string& path) {
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (code != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    sqlite3_close_v2(db);
    throw StoreError("cannot open the index " + path + ": " + message, is_disk_failure(code));
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}

// "ok" when SQLite's check of the file passes (quick_check: every page and record, in a
// time that stays short for a large index); else what it found.
std::string integrity(sqlite3* db) {
  std::string result;
  sqlite3_stmt* check = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &check, nullptr) == SQLITE_OK &&
      sqlite3_step(check) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    result = text ? text : "";
  } else {
    result = sqlite3_errmsg(db);
  }
  sqlite3_finalize(check);
  return result;
}

}  // namespace

std::unique_ptr<Store> open_sqlite_store(const std::string& path, bool check) {
  sqlite3* db = open_database(path);
  std::string problem;
  if (check && std::filesystem::exists(path) && std::filesystem::file_size(path) > 0) {
    problem = integrity(db);
    if (problem == "ok") problem.clear();
  }
  if (!problem.empty()) {
    sqlite3_close_v2(db);
    const auto aside = path + ".corrupt-" + std::to_string(std::time(nullptr));
    std::error_code error;
    std::filesystem::rename(path, aside, error);
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(path + suffix, error);
    spdlog::error("The index {} failed SQLite's integrity check ({}): moved aside to {}, rebuilding it from Telegram",
                  path, problem, aside);
    db = open_database(path);
  }
  try {
    return std::make_unique<SqliteStore>(db, path);
  } catch (...) {
    // (SqliteStore's destructor does not run when its constructor throws.)
    sqlite3_close_v2(db);
    throw;
  }
}

}  // namespace indexing
