// The local index's storage and matching, one table of cases run against both stores
// (SQLite, and PostgreSQL started by the test): every keyword is found wherever it occurs
// in a post's folded text, whatever its length or script, query syntax in a keyword is
// taken literally, results come newest first; deletions, the channel's row and its lease.
// Then each store's own: SQLite's schema version and a damaged file moved aside;
// PostgreSQL's migration by several instances at once and a server restarted.
#include "indexing/fold.hpp"
#include "indexing/fts_query.hpp"
#include "indexing/post_block.hpp"
#include "indexing/post_of.hpp"
#include "indexing/store.hpp"
#include "indexing/store_thread.hpp"
#include "pg_server.hpp"
#include "search/title.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using indexing::Post;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("tgate-index-test-" + std::to_string(getpid()) + "-" +
                                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

Post post(std::int64_t id, std::string text) {
  Post p;
  p.id = id;
  p.date = 1700000000 + id;
  p.text = text;
  p.searchable = std::move(text);
  return p;
}

std::vector<std::int64_t> ids(const std::vector<Post>& posts) {
  std::vector<std::int64_t> out;
  for (const auto& p : posts) out.push_back(p.id);
  return out;
}

const std::vector<std::string> corpus = {
    /* 1 */ "名称：测试中文搜尋 描述：https://pan.quark.cn/s/abc",
    /* 2 */ "The Matrix Reloaded 1080p",
    /* 3 */ "ＡＢＣ全角 and \"quoted\" text * ^ : (paren) NEAR(a b)",
    /* 4 */ "중국어 한국어 日本語のテキスト",
    /* 5 */ "Straße STRASSE",
    /* 6 */ "films AND series OR docs NOT cartoons",
    /* 7 */ "a",
    /* 8 */ "100%_off c:\\dir",
};

enum class Backend { sqlite, postgresql };

// A new empty store of the backend: a file in a temporary directory, or a database of its
// own in the test's PostgreSQL server.
struct StoreFixture {
  TempDir dir;
  std::string location;
  explicit StoreFixture(Backend backend) {
    if (backend == Backend::sqlite)
      location = (dir.path / "index.sqlite").string();
    else if (auto* server = tests::PgServer::shared())
      location = server->new_database();
  }
  std::unique_ptr<indexing::Store> open() const {
    return indexing::is_postgresql_url(location) ? indexing::open_postgresql_store(location)
                                                 : indexing::open_sqlite_store(location);
  }
};

class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  StoreFixture fixture{GetParam()};
  std::unique_ptr<indexing::Store> store;
  indexing::ChannelRow row;
  void SetUp() override {
    if (fixture.location.empty()) GTEST_SKIP() << tests::PgServer::missing();
    store = fixture.open();
    row = store->add_channel("films");
    std::vector<Post> posts;
    for (std::size_t i = 0; i < corpus.size(); ++i) posts.push_back(post(static_cast<std::int64_t>(i + 1), corpus[i]));
    store->put_posts(posts, row);
  }
};

TEST_P(StoreTest, EveryKeywordIsFoundWhereverItOccursAfterFolding) {
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
      // CJK: 1, 2, 3 and 6 code points, inside an unbroken run
      {"尋", {1}},
      {"中文", {1}},
      {"中文搜", {1}},
      {"测试中文搜尋", {1}},
      {"テキスト", {4}},
      {"국어", {4}},
      {"日本語の", {4}},
      // Latin case and width (NFKC), 1/2/3/6 code points
      {"m", {6, 2}},
      {"MA", {2}},
      {"mAt", {2}},
      {"MATRIX", {2}},
      {"abc", {3, 1}},
      {"ａｂｃ全", {3}},
      {"1080P", {2}},
      {"strasse", {5}},
      {"STRAẞE", {5}},
      // FTS5's syntax, LIKE's wildcards and escape, literally
      {"\"", {3}},
      {"\"quoted\"", {3}},
      {"*", {3}},
      {"^", {3}},
      {":", {8, 3, 1}},
      {"(paren)", {3}},
      {"NEAR(a b)", {3}},
      {"near(", {3}},
      {"AND", {6, 3}},
      {"AND series OR", {6}},
      {"OR", {6}},
      {"NOT cartoons", {6}},
      {"\"\"", {}},
      {"%", {8}},
      {"_", {8}},
      {"\\", {8}},
      {"0%_", {8}},
      {"a_b", {}},
      {"%%", {}},
      {"no such text", {}},
      {"a", {7, 6, 5, 3, 2, 1}},
      {"f", {8, 6}},
      // Across two neighbouring posts' texts (8 ends in "dir", 7 is "a", 6 starts "films")
      {"dira", {}},
      {"af", {}},
      {"irafil", {}},
  };
  // Before and after the trigram index takes the posts in (a store may add them later).
  for (const bool indexed : {false, true}) {
    if (indexed)
      while (store->index_backlog(1)) continue;
    for (const auto& [keyword, expected] : cases) {
      SCOPED_TRACE(keyword + (indexed ? " (indexed)" : ""));
      std::vector<std::int64_t> want = expected;
      // The reference: a plain substring scan of the folded texts, newest first.
      std::vector<std::int64_t> reference;
      for (std::size_t i = corpus.size(); i-- > 0;)
        if (indexing::fold(corpus[i]).find(indexing::fold(keyword)) != std::string::npos)
          reference.push_back(static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(ids(store->search(row.key, keyword, 100, 0)), reference);
      EXPECT_EQ(reference, want);
    }
  }
  EXPECT_EQ(store->backlog(), 0);
}

TEST_P(StoreTest, NewestFirstWithinLimitAndBefore) {
  EXPECT_EQ(ids(store->search(row.key, "a", 2, 0)), (std::vector<std::int64_t>{7, 6}));
  EXPECT_EQ(ids(store->search(row.key, "a", 2, 6)), (std::vector<std::int64_t>{5, 3}));
  EXPECT_EQ(ids(store->search(row.key, "abc", 10, 3)), (std::vector<std::int64_t>{1}));
  // Another channel's posts are not its.
  const auto other = store->add_channel("other");
  EXPECT_TRUE(store->search(other.key, "a", 10, 0).empty());
  // A post with no text (a photo without a caption) alone in its block is walked past.
  store->put_posts({post(200, "")}, row);
  for (const std::string keyword : {"a", "ab", "abc", ""}) {
    SCOPED_TRACE(keyword);
    EXPECT_EQ(ids(store->search(row.key, keyword, 2, 0)).size(), 2u);
  }
  EXPECT_EQ(ids(store->search(row.key, "a", 2, 0)), (std::vector<std::int64_t>{7, 6}));
}

// A channel of several hundred posts, written as a backfill writes them (pages of 100,
// newest first), then as live posts arrive (one at a time, above), then edited and
// thinned: every keyword class, limit and `before` gives what a substring scan of the
// same texts gives, before the trigram index has taken the writes in, with part of them
// taken in, and after.
TEST_P(StoreTest, ManyPostsWithLimitsBeforeEditsAndDeletions) {
  std::map<std::int64_t, std::string> texts;
  for (std::int64_t id = 1; id <= 300; ++id) texts[id] = "post " + std::to_string(id) + (id % 7 == 0 ? " 七星" : "");
  auto write = [&](std::int64_t high, std::int64_t low) {
    std::vector<Post> page;
    for (auto id = high; id >= low; --id)
      if (texts.count(id)) page.push_back(post(id, texts[id]));
    store->put_posts(page, row);
  };
  const auto channel = store->add_channel("long");
  row = channel;
  write(300, 201), write(200, 101), write(100, 1);
  auto check_one = [&](const std::string& when) {
    for (const std::string keyword : {"七", "七星", "post 12", "post 3", "st 2", "7 ", "新"}) {
      for (const std::int64_t limit : {1, 10, 1000}) {
        for (const std::int64_t before : {0, 1, 64, 65, 150, 301, 320}) {
          SCOPED_TRACE(std::string(when) + " " + keyword + " limit " + std::to_string(limit) + " before " +
                       std::to_string(before));
          std::vector<std::int64_t> reference;
          for (auto at = texts.rbegin(); at != texts.rend(); ++at)
            if ((before == 0 || at->first < before) && std::ssize(reference) < limit &&
                indexing::fold(at->second).find(indexing::fold(keyword)) != std::string::npos)
              reference.push_back(at->first);
          EXPECT_EQ(ids(store->search(row.key, keyword, limit, before)), reference);
        }
      }
    }
  };
  auto check = [&](const std::string& when) {
    check_one(when);
    store->index_backlog(2);
    check_one(when + ", partly indexed");
    while (store->index_backlog(3)) continue;
    check_one(when + ", indexed");
  };
  check("backfilled");
  for (std::int64_t id = 301; id <= 340; ++id) {
    texts[id] = "post " + std::to_string(id) + (id % 7 == 0 ? " 七星" : "");
    write(id, id);
  }
  check("live");
  texts[128] = "post 128 新";
  texts[64] = "post 64 新";
  write(128, 128), write(64, 64);
  std::vector<std::int64_t> gone;
  for (std::int64_t id = 60; id <= 140; id += 3) gone.push_back(id), texts.erase(id);
  store->delete_posts(row.key, gone);
  check("edited and thinned");
  EXPECT_EQ(store->stats(row.key).messages, std::ssize(texts));
  if (GetParam() == Backend::sqlite) {
    // FTS5's own check: what it holds matches the rows (a delete of a row it never took
    // in, or a row left out, fails it).
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(fixture.location.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(
        sqlite3_exec(db, "INSERT INTO blocks_fts(blocks_fts) VALUES ('integrity-check')", nullptr, nullptr, &error),
        SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
}

TEST_P(StoreTest, EditsDeletionsAndTheChannelsRow) {
  store->put_posts({post(2, "Renamed 电影")}, row);
  EXPECT_TRUE(store->search(row.key, "matrix", 10, 0).empty());
  EXPECT_EQ(ids(store->search(row.key, "电影", 10, 0)), (std::vector<std::int64_t>{2}));
  store->delete_posts(row.key, {2, 3});
  EXPECT_TRUE(store->search(row.key, "电影", 10, 0).empty());
  EXPECT_EQ(store->stats(row.key).messages, 6);
  row.backfill_from = 42;
  row.backfill_done = true;
  row.title = "Films";
  store->save_channel(row);
  const auto rows = store->channels();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].backfill_from, 42);
  EXPECT_TRUE(rows[0].backfill_done);
  EXPECT_EQ(rows[0].title, "Films");
  // A second store on the same index (another instance) reads the row as saved.
  const auto seen = fixture.open()->channel("films");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->backfill_from, 42);
  EXPECT_FALSE(store->channel("none"));
  EXPECT_TRUE(store->remove_channel("films"));
  EXPECT_TRUE(store->channels().empty());
  EXPECT_TRUE(store->search(row.key, "a", 10, 0).empty());
  EXPECT_FALSE(store->remove_channel("films"));
  // A page written after its channel's removal leaves nothing for the next channel that
  // gets the same key.
  store->put_posts({post(9, "orphan 孤儿")}, row);
  const auto next = store->add_channel("series");
  EXPECT_EQ(store->stats(next.key).messages, 0);
  EXPECT_TRUE(store->search(next.key, "孤儿", 10, 0).empty());
}

// The store's thread: calls run off the caller's thread, and their results and failures
// reach the awaiting coroutine on its own executor.
async::awaitable<void> use_store_thread(indexing::StoreThread& thread, std::int64_t key, std::thread::id caller,
                                        std::vector<std::string>& seen) {
  auto where = [](indexing::Store&) { return std::this_thread::get_id(); };
  EXPECT_NE(co_await thread.run(where), caller);
  EXPECT_EQ(std::this_thread::get_id(), caller);
  auto put = [key](indexing::Store& store) {
    indexing::ChannelRow films;
    films.key = key;
    films.name = "films";
    store.put_posts({post(100, "新的帖子")}, films);
  };
  co_await thread.run(put);
  auto search = [key](indexing::Store& store) { return store.search(key, "新的", 10, 0); };
  seen.push_back("found " + std::to_string(ids(co_await thread.run(search)).at(0)));
  auto failing = [](indexing::Store&) -> int { throw indexing::StoreError("disk full", true); };
  try {
    co_await thread.run(failing);
    seen.push_back("no failure");
  } catch (const indexing::StoreError& error) {
    seen.push_back(std::string(error.what()) + (error.disk_full ? " (disk)" : ""));
  }
  EXPECT_EQ(std::this_thread::get_id(), caller);
}

TEST_P(StoreTest, CallsOnTheStoreThreadComeBackToTheCaller) {
  asio::io_context loop;
  indexing::StoreThread thread(fixture.open(), "test_store");
  std::vector<std::string> seen;
  asio::co_spawn(loop, use_store_thread(thread, row.key, std::this_thread::get_id(), seen),
                 [](std::exception_ptr failure) { EXPECT_FALSE(failure); });
  loop.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"found 100", "disk full (disk)"}));
}

TEST_P(StoreTest, StatsOfTheChannelsPosts) {
  const auto stats = store->stats(row.key);
  EXPECT_EQ(stats.messages, 8);
  EXPECT_EQ(stats.oldest_id, 1);
  EXPECT_EQ(stats.oldest_date, 1700000001);
  EXPECT_EQ(stats.newest_id, 8);
  EXPECT_EQ(stats.newest_date, 1700000008);
  EXPECT_EQ(store->post_ids(row.key, 2, 5), (std::vector<std::int64_t>{5, 4, 3, 2}));
  EXPECT_EQ(store->post_ids(row.key, 9, 100), (std::vector<std::int64_t>{}));
  EXPECT_EQ(store->stats(store->add_channel("empty").key).messages, 0);
  EXPECT_GT(store->file_bytes(), 0u);
}

// One holder at a time: the lease is renewed by its holder, refused to another until it
// lapses or is released. A store of one process holds every channel.
TEST_P(StoreTest, ALeaseHasOneHolderUntilItLapses) {
  const bool shared = GetParam() == Backend::postgresql;
  auto other = fixture.open();
  using std::chrono::seconds;
  EXPECT_TRUE(store->hold("films", "a", seconds(60)));
  EXPECT_TRUE(store->hold("films", "a", seconds(60)));
  EXPECT_EQ(other->hold("films", "b", seconds(60)), !shared);
  EXPECT_EQ(other->channel("films")->holder, shared ? "a" : "");
  store->release("films", "b");  // not b's to give up
  EXPECT_EQ(other->hold("films", "b", seconds(60)), !shared);
  store->release("films", "a");
  EXPECT_TRUE(other->hold("films", "b", seconds(0)));  // held, and lapsed at once
  EXPECT_TRUE(store->hold("films", "a", seconds(60)));
  EXPECT_EQ(store->channel("films")->holder, shared ? "a" : "");
  EXPECT_FALSE(store->hold("no such channel", "a", seconds(60)) && shared);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const auto& info) { return info.param == Backend::sqlite ? "SQLite" : "PostgreSQL"; });

// Instances starting together migrate the schema once: each store works, none fails on
// another's half-made schema.
TEST(PgStore, InstancesStartingTogetherMigrateOnce) {
  auto* server = tests::PgServer::shared();
  if (!server) GTEST_SKIP() << tests::PgServer::missing();
  const auto url = server->new_database();
  std::vector<std::future<std::int64_t>> starts;
  for (int i = 0; i < 4; ++i)
    starts.push_back(std::async(std::launch::async, [&url, i] {
      auto store = indexing::open_postgresql_store(url);
      auto row = store->add_channel("c" + std::to_string(i));
      store->put_posts({post(1, "text " + std::to_string(i))}, row);
      return store->stats(row.key).messages;
    }));
  for (auto& start : starts) EXPECT_EQ(start.get(), 1);
  EXPECT_EQ(server->query(url, "SELECT version FROM schema_version"), "1");
  EXPECT_EQ(server->query(url, "SELECT count(*) FROM schema_version"), "1");
}

// A server stopped: each call fails as unreachable (at once, not hanging); started again:
// the same store goes on by itself, its data there.
TEST(PgStore, AServerRestartedIsReachedAgain) {
  auto* server = tests::PgServer::shared();
  if (!server) GTEST_SKIP() << tests::PgServer::missing();
  const auto url = server->new_database();
  auto store = indexing::open_postgresql_store(url);
  auto row = store->add_channel("c");
  store->put_posts({post(3, "before the restart")}, row);
  server->stop();
  for (int i = 0; i < 3; ++i) {
    try {
      store->search(row.key, "restart", 10, 0);
      ADD_FAILURE() << "a search with the server stopped answered";
    } catch (const indexing::StoreError& error) {
      EXPECT_TRUE(error.unreachable) << error.what();
      EXPECT_FALSE(error.disk_full);
    }
  }
  server->start();
  std::vector<Post> found;
  for (int attempt = 0; attempt < 200 && found.empty(); ++attempt) {
    try {
      found = store->search(row.key, "restart", 10, 0);
    } catch (const indexing::StoreError& error) {
      EXPECT_TRUE(error.unreachable) << error.what();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(ids(found), (std::vector<std::int64_t>{3}));
}

TEST(PgStore, TheConnectionStringIsNeverShownWithItsPassword) {
  auto store = indexing::open_postgresql_store("postgresql://tgate:s3cret@127.0.0.1:1/index?connect_timeout=1");
  EXPECT_EQ(store->where().find("s3cret"), std::string::npos);
  EXPECT_NE(store->where().find("127.0.0.1"), std::string::npos);
  try {
    store->channels();
    ADD_FAILURE() << "nothing listens on port 1";
  } catch (const indexing::StoreError& error) {
    EXPECT_TRUE(error.unreachable);
    EXPECT_EQ(std::string(error.what()).find("s3cret"), std::string::npos) << error.what();
  }
  EXPECT_THROW(indexing::open_postgresql_store("postgresql://[::1"), indexing::StoreError);
}

TEST(IndexStore, KeepsItsSchemaVersionAndReopens) {
  TempDir dir;
  const auto path = (dir.path / "index.sqlite").string();
  {
    auto store = indexing::open_sqlite_store(path);
    auto row = store->add_channel("c");
    store->put_posts({post(5, "kept 内容")}, row);
  }
  auto store = indexing::open_sqlite_store(path);
  EXPECT_EQ(ids(store->search(store->channels().at(0).key, "内容", 10, 0)), (std::vector<std::int64_t>{5}));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* version = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr);
  ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(version, 0), 2);
  sqlite3_finalize(version);
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &version, nullptr);
  ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(version, 0)), "wal");
  sqlite3_finalize(version);
  sqlite3_close(db);
}

// An index written by an earlier tgate (a row per post with its folded text, FTS5 over the
// posts) is moved to blocks when opened, and searches find the same posts.
TEST(IndexStore, AnIndexOfSchemaOneIsMigrated) {
  TempDir dir;
  const auto path = (dir.path / "index.sqlite").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const char* schema_one = R"sql(
CREATE TABLE channels(key INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, chat_id INTEGER NOT NULL DEFAULT 0,
  title TEXT NOT NULL DEFAULT '', backfill_from INTEGER NOT NULL DEFAULT 0, backfill_done INTEGER NOT NULL DEFAULT 0,
  head INTEGER NOT NULL DEFAULT 0, last_heard INTEGER NOT NULL DEFAULT 0);
CREATE TABLE posts(id INTEGER PRIMARY KEY, date INTEGER NOT NULL, album INTEGER NOT NULL, text TEXT NOT NULL,
  links TEXT NOT NULL, folded TEXT NOT NULL);
CREATE VIRTUAL TABLE posts_fts USING fts5(folded, content='posts', content_rowid='id',
  tokenize='trigram case_sensitive 1', detail='none');
CREATE TRIGGER posts_added AFTER INSERT ON posts BEGIN
  INSERT INTO posts_fts(rowid, folded) VALUES (new.id, new.folded); END;
CREATE TRIGGER posts_removed AFTER DELETE ON posts BEGIN
  INSERT INTO posts_fts(posts_fts, rowid, folded) VALUES ('delete', old.id, old.folded); END;
CREATE TRIGGER posts_changed AFTER UPDATE OF folded ON posts BEGIN
  INSERT INTO posts_fts(posts_fts, rowid, folded) VALUES ('delete', old.id, old.folded);
  INSERT INTO posts_fts(rowid, folded) VALUES (new.id, new.folded); END;
INSERT INTO channels(key, name, backfill_done) VALUES (1, 'a', 1), (2, 'b', 1);
PRAGMA user_version = 1;
)sql";
  ASSERT_EQ(sqlite3_exec(db, schema_one, nullptr, nullptr, nullptr), SQLITE_OK);
  // Row id: channel key << 32 | (2^32 - 1 - message id); channel b's posts span two blocks.
  const std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> rows = {
      {1, 3, "Ａ片 第一"}, {2, 200, "new 第二 two"}, {2, 100, "middle 第二"}, {2, 1, "old one"}};
  for (const auto& [key, id, text] : rows) {
    const auto sql = "INSERT INTO posts VALUES (" + std::to_string((key << 32) | (0xffffffffLL - id)) + ", " +
                     std::to_string(id) + ", 0, '" + text + "', '', '" + indexing::fold(text) + "')";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  sqlite3_close(db);

  auto store = indexing::open_sqlite_store(path);
  EXPECT_EQ(ids(store->search(1, "a片", 10, 0)), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(ids(store->search(2, "第二", 10, 0)), (std::vector<std::int64_t>{200, 100}));
  EXPECT_EQ(ids(store->search(2, "o", 10, 0)), (std::vector<std::int64_t>{200, 1}));
  EXPECT_EQ(ids(store->search(2, "old one", 10, 0)), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(store->stats(2).messages, 3);
  store->put_posts({post(201, "newer 第二")}, *store->channel("b"));
  EXPECT_EQ(ids(store->search(2, "第二", 1, 0)), (std::vector<std::int64_t>{201}));
  EXPECT_EQ(store->search(2, "old", 10, 0).at(0).text, "old one");
}

TEST(IndexStore, ADamagedFileIsMovedAsideAndANewOneMade) {
  TempDir dir;
  const auto path = (dir.path / "index.sqlite").string();
  {
    std::ofstream garbage(path, std::ios::binary);
    garbage << std::string(8192, 'x');
  }
  auto store = indexing::open_sqlite_store(path);
  EXPECT_TRUE(store->channels().empty());
  bool aside = false;
  for (const auto& entry : fs::directory_iterator(dir.path))
    aside = aside || entry.path().filename().string().starts_with("index.sqlite.corrupt-");
  EXPECT_TRUE(aside);
}

// A row's posts are matched one by one although their texts are searched as one: a hit
// that runs from one post into the next is no match, and the search goes on after it.
TEST(PostBlock, MatchesOnlyInsideOnePostsText) {
  const indexing::BlockPosts posts = {{40, "abcab"}, {35, ""}, {33, "cab"}, {20, "x"}, {7, "abc"}};
  const auto row = indexing::write_block(posts);
  EXPECT_EQ(row.folded, "abcabcabxabc");
  EXPECT_EQ(indexing::read_block(row.parts, row.folded), posts);
  const std::vector<std::tuple<std::string, std::int64_t, std::size_t, std::vector<std::int64_t>>> cases = {
      {"abc", 0, 10, {40, 7}},  // 40's "abcab" + 33's "c" is no third match
      {"cab", 0, 10, {40, 33}},
      {"bca", 0, 10, {40}},
      {"bcabc", 0, 10, {}},  // only across 40 and 33
      {"bx", 0, 10, {}},
      {"xa", 0, 10, {}},
      {"a", 0, 10, {40, 33, 7}},
      {"a", 0, 2, {40, 33}},
      {"a", 34, 10, {33, 7}},
      {"a", 8, 10, {7}},
      {"", 0, 10, {40, 35, 33, 20, 7}},
      {"", 21, 2, {20, 7}},
      {"abcabcab", 0, 10, {}},
  };
  for (const auto& [keyword, before, limit, expected] : cases) {
    SCOPED_TRACE(keyword + " before " + std::to_string(before));
    std::vector<std::int64_t> found;
    indexing::find_in_block(row.parts, row.folded, keyword, before, limit, found);
    EXPECT_EQ(found, expected);
  }
  // A row whose halves disagree is refused, not read past its end.
  std::vector<std::int64_t> found;
  EXPECT_THROW(indexing::find_in_block(row.parts, row.folded.substr(1), "a", 0, 10, found), std::runtime_error);
  EXPECT_THROW(indexing::read_block(row.parts.substr(1), row.folded), std::runtime_error);
}

// Rows of random texts over a small alphabet (so that needles' first and last bytes match
// often), long enough for the 16-byte steps of the row search and its tail: the posts
// found are those a plain search of each post's text finds.
TEST(PostBlock, AgreesWithAPlainSearchOfEachPost) {
  std::mt19937 random(7);
  const std::vector<std::string> letters = {"a", "b", "中", "\xe4", "\xb8"};
  auto text_of = [&](std::size_t length) {
    std::string text;
    while (text.size() < length) text += letters[random() % letters.size()];
    return text;
  };
  for (int round = 0; round < 2000; ++round) {
    indexing::BlockPosts posts;
    const auto count = 1 + random() % 8;
    for (std::uint32_t i = 0; i < count; ++i) posts[100 - i] = text_of(random() % 90);
    const auto row = indexing::write_block(posts);
    const auto needle = text_of(1 + random() % 7);
    std::vector<std::int64_t> expected, found;
    for (const auto& [id, text] : posts)
      if (text.find(needle) != std::string::npos) expected.push_back(id);
    indexing::find_in_block(row.parts, row.folded, needle, 0, SIZE_MAX, found);
    ASSERT_EQ(found, expected) << "round " << round << " needle " << needle;
  }
}

TEST(FtsPhrase, QuotesEveryCharacterAndRoundTrips) {
  for (std::string keyword : {"", "a", "\"", "\"\"", "NEAR(a b)", "a* OR b:c ^d", "中文\"x"}) {
    const auto phrase = indexing::fts_phrase(keyword);
    EXPECT_EQ(phrase.front(), '"');
    EXPECT_EQ(phrase.back(), '"');
    EXPECT_EQ(indexing::keyword_of_phrase(phrase), keyword);
  }
  EXPECT_EQ(indexing::fts_phrase("a\"b"), "\"a\"\"b\"");
  // Every trigram a phrase of its own, each once; nothing under three code points.
  EXPECT_EQ(indexing::fts_trigram_query("ab"), "");
  EXPECT_EQ(indexing::fts_trigram_query("a\"bc"), "\"a\"\"b\" AND \"\"\"bc\"");
  EXPECT_EQ(indexing::fts_trigram_query("中文中文中"), "\"中文中\" AND \"文中文\"");
  EXPECT_EQ(indexing::fts_trigram_query("NEAR"), "\"NEA\" AND \"EAR\"");
}

TEST(Fold, CaseWidthAndCompatibility) {
  EXPECT_EQ(indexing::fold("ABC"), "abc");
  EXPECT_EQ(indexing::fold("ＡＢＣ"), "abc");
  EXPECT_EQ(indexing::fold("Straße"), "strasse");
  EXPECT_EQ(indexing::fold("中文"), "中文");
  EXPECT_EQ(indexing::code_points("中文a"), 3u);
}

TEST(PostOf, KeepsWhatGivesTheTitle) {
  for (const std::string text : {"名称：电影 一号 描述：好看 https://pan.quark.cn/s/a", "no title here",
                                 "名称：  x  描述：", "名称：a\n描述：b"}) {
    SCOPED_TRACE(text);
    const auto message = boost::json::parse(R"({"@type": "message", "id": 1048576, "content": {"@type": "messageText",
      "text": {"@type": "formattedText", "text": ""}}})")
                             .as_object();
    auto copy = message;
    copy["content"].as_object()["text"].as_object()["text"] = text;
    const auto p = indexing::post_of(copy);
    EXPECT_EQ(search::extract_movie_description(p.text).title, search::extract_movie_description(text).title);
    EXPECT_EQ(p.searchable, text);
  }
}

TEST(PostOf, TheTextTheShareLinkMatcherReads) {
  const auto message = boost::json::parse(R"({
    "@type": "message", "id": 3145728, "chat_id": -1001, "date": 1700000000, "media_album_id": "77",
    "content": {"@type": "messagePhoto", "caption": {"@type": "formattedText", "text": "名称：片 链接",
      "entities": [{"@type": "textEntity", "offset": 4, "length": 2,
                    "type": {"@type": "textEntityTypeTextUrl", "url": "https://pan.quark.cn/s/hidden"}}]}},
    "reply_markup": {"@type": "replyMarkupInlineKeyboard", "rows": [[{"@type": "inlineKeyboardButton", "text": "go",
      "type": {"@type": "inlineKeyboardButtonTypeUrl", "url": "https://www.aliyundrive.com/s/button"}}]]}
  })")
                           .as_object();
  const auto p = indexing::post_of(message);
  EXPECT_EQ(p.id, 3);
  EXPECT_EQ(p.album, 77);
  EXPECT_EQ(p.text, "");  // it has no title
  EXPECT_NE(p.searchable.find("https://pan.quark.cn/s/hidden"), std::string::npos);
  EXPECT_NE(p.searchable.find("https://www.aliyundrive.com/s/button"), std::string::npos);
  EXPECT_NE(p.links.find("https://pan.quark.cn/s/hidden"), std::string::npos);
}

}  // namespace
