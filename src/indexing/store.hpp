#pragma once
// What the index keeps, behind a small interface: the chosen channels with their
// backfill's progress, and each channel's posts. Two implementations: SQLite in one file
// (sqlite_store.cpp), and PostgreSQL (pg_store.cpp) for several tgate instances sharing one
// index, each holding the channels it indexes by a lease in the database.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace indexing {

// A write or read the storage could not do. `disk_full`: the disk under the index is full
// (or refused the write), which pauses indexing until it has room again. `unreachable`:
// the database server cannot be reached now (the store retries by itself, with backoff).
struct StoreError : std::runtime_error {
  StoreError(const std::string& what, bool disk_full, bool unreachable = false)
      : std::runtime_error(what), disk_full(disk_full), unreachable(unreachable) {}
  bool disk_full;
  bool unreachable;
};

// A chosen channel and how far the index has got with it.
struct ChannelRow {
  std::int64_t key = 0;  // the store's own number for it
  std::string name;      // as the search routes name it
  std::int64_t chat_id = 0;
  std::string title;
  // Backfill: the next page starts below this channel message id (exclusive); 0: from the
  // newest message (not started).
  std::int64_t backfill_from = 0;
  bool backfill_done = false;
  // Every message down from here to the backfill's boundary is indexed (catch-ups bring
  // it up to the channel's newest).
  std::int64_t head = 0;
  std::int64_t last_heard = 0;  // Unix time of Telegram's last word on this channel
  // Who holds the channel's lease now (an index shared by several instances); empty when
  // nobody does, and always on SQLite. Read by channels() and channel(); not saved.
  std::string holder;
};

// A post as the index keeps it.
struct Post {
  std::int64_t id = 0;    // the channel's own message id
  std::int64_t date = 0;  // Unix time
  std::int64_t album = 0;
  std::string text;        // plain text (title extraction)
  std::string links;       // the share links found in the whole message, one a line
  std::string searchable;  // what a keyword is matched against (folded by the store)
};

struct ChannelStats {
  std::int64_t messages = 0;
  std::int64_t oldest_id = 0, oldest_date = 0, newest_id = 0, newest_date = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual std::vector<ChannelRow> channels() = 0;
  // The channel's row as the store has it now (another instance may have moved it on).
  virtual std::optional<ChannelRow> channel(const std::string& name) = 0;
  // Adds the channel when it is not there; gives its row.
  virtual ChannelRow add_channel(const std::string& name) = 0;
  // Removes the channel and its posts; false when it was not there.
  virtual bool remove_channel(const std::string& name) = 0;
  virtual void save_channel(const ChannelRow& row) = 0;
  // Adds or replaces posts and saves the row, in one transaction (all or nothing); does
  // nothing when the channel is no longer in the store.
  virtual void put_posts(const std::vector<Post>& posts, const ChannelRow& row) = 0;
  virtual void delete_posts(std::int64_t key, const std::vector<std::int64_t>& ids) = 0;
  // The ids of the channel's posts from `low` to `high` (both included), newest first.
  virtual std::vector<std::int64_t> post_ids(std::int64_t key, std::int64_t low, std::int64_t high) = 0;
  // The channel's posts whose text holds `keyword` anywhere (after folding), newest first,
  // at most `limit`, only those older than `before` (0: all).
  virtual std::vector<Post> search(std::int64_t key, const std::string& keyword, std::int64_t limit,
                                   std::int64_t before) = 0;
  virtual ChannelStats stats(std::int64_t key) = 0;
  virtual std::uint64_t file_bytes() = 0;
  // Writes what a log holds back into the store's files (after a backfill); may do nothing.
  virtual void checkpoint() {}
  // A store that adds rows to its trigram index after writing them (searching them by
  // scanning meanwhile): adds at most `rows` of them; true while more may be left. A store
  // that indexes as it writes has nothing to do.
  virtual bool index_backlog(std::size_t rows) {
    (void)rows;
    return false;
  }
  // How many rows wait for that.
  virtual std::int64_t backlog() { return 0; }
  // Reads part of the channel's searchable text, so that the first search that walks it
  // does not pay for bringing it into this connection's memory: from `from` (0: the start),
  // a few milliseconds' worth; gives where to go on, 0 at the end. May do nothing.
  virtual std::int64_t warm(std::int64_t key, std::int64_t from) {
    (void)key, (void)from;
    return 0;
  }
  // Takes or renews the channel's lease for `holder` until `ttl` from now: true when
  // `holder` holds it afterwards (it was free, lapsed, or its own). An instance indexes
  // only the channels it holds. A store of one process (SQLite) always says true.
  virtual bool hold(const std::string& name, const std::string& holder, std::chrono::seconds ttl) {
    (void)name, (void)holder, (void)ttl;
    return true;
  }
  // Gives the lease up (at a clean stop, or when `holder` cannot index the channel).
  virtual void release(const std::string& name, const std::string& holder) { (void)name, (void)holder; }
  // Where the index is, for logs and GET /api/v1/index (never a password).
  virtual std::string where() = 0;
};

// Opens (or makes) the SQLite index at `path`. With `check` (a process's first opening), a
// file that fails SQLite's integrity check is moved aside (to path + ".corrupt-TIME") and a
// new one made, with an ERROR saying so; further connections to the same file skip it.
// Throws StoreError when it cannot be opened at all.
std::unique_ptr<Store> open_sqlite_store(const std::string& path, bool check = true);

// A store in the PostgreSQL database named by `url` (a libpq connection string or
// postgresql:// URI; a password comes from libpq's passfile). One connection per store,
// made when first needed and made again after a failure, with backoff; the schema is
// made or migrated at the first connection, under an advisory lock, by whichever instance
// comes first. Throws StoreError only when `url` cannot be parsed; a server that cannot
// be reached makes each call throw StoreError with `unreachable` until it can.
std::unique_ptr<Store> open_postgresql_store(const std::string& url);

// True when `location` names a PostgreSQL database (postgresql:// or postgres://).
bool is_postgresql_url(const std::string& location);

// Post ids above this cannot be kept (the store's row ids hold 32 bits of message id).
constexpr std::int64_t max_post_id = (std::int64_t{1} << 32) - 1;

}  // namespace indexing
