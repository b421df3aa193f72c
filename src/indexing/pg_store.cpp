// The index in PostgreSQL, shared by several tgate instances: the same tables as the
// SQLite store's (channels, posts) plus the channels' leases, through libpq's blocking
// calls on one connection per store.
//
// Matching: a post keeps its folded text; pg_trgm's GIN index (gin_trgm_ops) finds the
// candidates for a keyword of three code points or more (LIKE '%keyword%', rechecked by
// PostgreSQL). For one or two code points, two GIN indexes on expressions: the post's code
// points (string_to_array(folded, NULL)) and its pairs of adjacent code points
// (tgate_pairs(folded)); a keyword that short equals one of them, so the index answers it
// exactly and a rare one is found without walking the channel. Both are computed by the
// server when a post is written and not stored in the table (only the indexes keep them).
// The planner still walks a channel's posts newest first (its primary key) for a keyword
// common enough that the first `limit` come soon; the expression is then evaluated for the
// posts that hold the keyword, which is why the code points (cheap) and the pairs (two
// regular expression passes) are apart.
#include "indexing/fold.hpp"
#include "indexing/store.hpp"

#include <libpq-fe.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace indexing {
namespace {

using Clock = std::chrono::steady_clock;

// The key of the advisory lock that makes migrations run once at a time across instances.
constexpr std::int64_t migration_lock = 0x7467617465696478;  // "tgateidx"
// Waits between attempts to reach the server: doubling from the first to the last.
constexpr std::chrono::milliseconds first_backoff{250};
constexpr std::chrono::milliseconds last_backoff{30000};
// libpq's defaults when the connection string sets none: give up connecting after this
// many seconds, and notice a server gone silent by TCP keepalives.
constexpr const char* connect_timeout_s = "5";
constexpr const char* keepalives_idle_s = "30";

// Schema versions, oldest first: migration i takes the version in schema_version from i
// to i + 1.
constexpr const char* migrations[] = {
    R"sql(
CREATE EXTENSION IF NOT EXISTS pg_trgm;
CREATE FUNCTION tgate_pairs(t text) RETURNS text[] LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
  SELECT ARRAY(SELECT m[1] FROM regexp_matches(t, '(..)', 'g') AS m)
         || ARRAY(SELECT m[1] FROM regexp_matches(substr(t, 2), '(..)', 'g') AS m) $$;
CREATE TABLE channels(
  key bigserial PRIMARY KEY,
  name text NOT NULL UNIQUE,
  chat_id bigint NOT NULL DEFAULT 0,
  title text NOT NULL DEFAULT '',
  backfill_from bigint NOT NULL DEFAULT 0,
  backfill_done boolean NOT NULL DEFAULT false,
  head bigint NOT NULL DEFAULT 0,
  last_heard bigint NOT NULL DEFAULT 0);
CREATE TABLE posts(
  channel bigint NOT NULL REFERENCES channels(key) ON DELETE CASCADE,
  id bigint NOT NULL,
  date bigint NOT NULL,
  album bigint NOT NULL,
  text text NOT NULL,
  links text NOT NULL,
  folded text NOT NULL,
  PRIMARY KEY (channel, id));
CREATE INDEX posts_trigrams ON posts USING gin (folded gin_trgm_ops);
CREATE INDEX posts_code_points ON posts USING gin (string_to_array(folded, NULL));
CREATE INDEX posts_pairs ON posts USING gin (tgate_pairs(folded));
CREATE TABLE leases(
  channel bigint PRIMARY KEY REFERENCES channels(key) ON DELETE CASCADE,
  holder text NOT NULL,
  expires timestamptz NOT NULL);
)sql",
};
constexpr int schema_version = static_cast<int>(std::size(migrations));

constexpr const char* channel_columns =
    "c.key, c.name, c.chat_id, c.title, c.backfill_from, c.backfill_done, c.head, c.last_heard, "
    "coalesce(l.holder, '') FROM channels c LEFT JOIN leases l ON l.channel = c.key AND l.expires > now()";

struct ResultFree {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

struct ConnFree {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnFree>;

std::string one_line(const char* message) {
  std::string text = message ? message : "";
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// SQLSTATEs: class 08 (connection exception) and the server shutting down or starting
// mean the server is not there; 53100 and 58030 that its disk is full or failing.
bool is_unreachable_state(const std::string& state) {
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03";
}
bool is_disk_state(const std::string& state) { return state == "53100" || state == "58030"; }

// The connection string without its password: user@host:port/dbname.
std::string describe(const std::string& url) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
  if (!options) {
    PQfreemem(error);
    return "postgresql (unparsable connection string)";
  }
  std::string user, host, port, dbname;
  for (auto* option = options; option->keyword; ++option) {
    if (!option->val) continue;
    const std::string key = option->keyword;
    if (key == "user") user = option->val;
    if (key == "host") host = option->val;
    if (key == "port") port = option->val;
    if (key == "dbname") dbname = option->val;
  }
  PQconninfoFree(options);
  std::string text = "postgresql://";
  if (!user.empty()) text += user + "@";
  text += host.empty() ? std::string("(default host)") : host;
  if (!port.empty()) text += ":" + port;
  text += "/" + dbname;
  return text;
}

bool has_password(const std::string& url) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
  if (!options) {
    PQfreemem(error);
    return false;
  }
  bool found = false;
  for (auto* option = options; option->keyword; ++option)
    found = found || (std::strcmp(option->keyword, "password") == 0 && option->val && *option->val);
  PQconninfoFree(options);
  return found;
}

// A LIKE pattern matching `text` anywhere, its own % _ and \ taken literally.
std::string contains_pattern(const std::string& text) {
  std::string pattern = "%";
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

std::int64_t integer(PGresult* result, int row, int column) {
  const char* value = PQgetvalue(result, row, column);
  return value && *value ? std::strtoll(value, nullptr, 10) : 0;
}
std::string text(PGresult* result, int row, int column) {
  return std::string(PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column)));
}

ChannelRow row_of(PGresult* result, int row) {
  ChannelRow channel;
  channel.key = integer(result, row, 0);
  channel.name = text(result, row, 1);
  channel.chat_id = integer(result, row, 2);
  channel.title = text(result, row, 3);
  channel.backfill_from = integer(result, row, 4);
  channel.backfill_done = text(result, row, 5) == "t";
  channel.head = integer(result, row, 6);
  channel.last_heard = integer(result, row, 7);
  channel.holder = text(result, row, 8);
  return channel;
}

class PgStore final : public Store {
 public:
  explicit PgStore(std::string url) : url_(std::move(url)), where_(describe(url_)) {}

  std::string where() override { return where_; }

  std::vector<ChannelRow> channels() override {
    const auto result = run(std::string("SELECT ") + channel_columns + " ORDER BY c.key", {});
    std::vector<ChannelRow> rows;
    for (int i = 0; i < PQntuples(result.get()); ++i) rows.push_back(row_of(result.get(), i));
    return rows;
  }

  std::optional<ChannelRow> channel(const std::string& name) override {
    const auto result = run(std::string("SELECT ") + channel_columns + " WHERE c.name = $1", {name});
    if (PQntuples(result.get()) == 0) return std::nullopt;
    return row_of(result.get(), 0);
  }

  ChannelRow add_channel(const std::string& name) override {
    run("INSERT INTO channels(name) VALUES ($1) ON CONFLICT (name) DO NOTHING", {name});
    auto row = channel(name);
    if (!row) throw StoreError("the channel just added is not there", false);
    return *row;
  }

  bool remove_channel(const std::string& name) override {
    // Its posts and lease go with it (ON DELETE CASCADE).
    const auto result = run("DELETE FROM channels WHERE name = $1", {name});
    return std::strcmp(PQcmdTuples(result.get()), "0") != 0;
  }

  void save_channel(const ChannelRow& row) override {
    run("UPDATE channels SET chat_id = $2, title = $3, backfill_from = $4, backfill_done = $5, head = $6, "
        "last_heard = $7 WHERE key = $1",
        {std::to_string(row.key), std::to_string(row.chat_id), row.title, std::to_string(row.backfill_from),
         row.backfill_done ? "true" : "false", std::to_string(row.head), std::to_string(row.last_heard)});
  }

  void put_posts(const std::vector<Post>& posts, const ChannelRow& row) override {
    Transaction transaction(*this);
    const auto key = std::to_string(row.key);
    // A channel removed meanwhile (by any instance) takes no more posts; the row lock keeps
    // it until the commit.
    if (PQntuples(run("SELECT 1 FROM channels WHERE key = $1 FOR SHARE", {key}).get()) == 0) return;
    for (const auto& post : posts) {
      if (post.id < 1 || post.id > max_post_id) continue;
      run("INSERT INTO posts(channel, id, date, album, text, links, folded) VALUES ($1, $2, $3, $4, $5, $6, $7) "
          "ON CONFLICT (channel, id) DO UPDATE SET date = excluded.date, album = excluded.album, "
          "text = excluded.text, links = excluded.links, folded = excluded.folded "
          "WHERE (posts.folded, posts.text, posts.links, posts.date) IS DISTINCT FROM "
          "(excluded.folded, excluded.text, excluded.links, excluded.date)",
          {key, std::to_string(post.id), std::to_string(post.date), std::to_string(post.album), post.text, post.links,
           fold(post.searchable)});
    }
    save_channel(row);
    transaction.commit();
  }

  void delete_posts(std::int64_t key, const std::vector<std::int64_t>& ids) override {
    Transaction transaction(*this);
    for (const auto id : ids)
      if (id >= 1 && id <= max_post_id)
        run("DELETE FROM posts WHERE channel = $1 AND id = $2", {std::to_string(key), std::to_string(id)});
    transaction.commit();
  }

  std::vector<std::int64_t> post_ids(std::int64_t key, std::int64_t low, std::int64_t high) override {
    const auto result = run("SELECT id FROM posts WHERE channel = $1 AND id BETWEEN $2 AND $3 ORDER BY id DESC",
                            {std::to_string(key), std::to_string(low), std::to_string(high)});
    std::vector<std::int64_t> ids;
    for (int i = 0; i < PQntuples(result.get()); ++i) ids.push_back(integer(result.get(), i, 0));
    return ids;
  }

  std::vector<Post> search(std::int64_t key, const std::string& keyword, std::int64_t limit,
                           std::int64_t before) override {
    std::vector<Post> found;
    if (limit <= 0) return found;
    const std::string folded = fold(keyword);
    const std::int64_t below = before > 0 ? std::min(before, max_post_id + 1) : max_post_id + 1;
    const std::string columns = "SELECT id, date, album, text, links FROM posts WHERE channel = $1 AND id < $2 AND ";
    const std::string order = " ORDER BY id DESC LIMIT $4";
    Result result;
    if (code_points(folded) >= 3)
      result = run(columns + "folded LIKE $3" + order,
                   {std::to_string(key), std::to_string(below), contains_pattern(folded), std::to_string(limit)});
    else if (!folded.empty())
      // strpos first: it is what a walk of the posts checks, cheaper than the expression.
      result = run(columns + "strpos(folded, $3) > 0 AND " +
                       (code_points(folded) == 1 ? "string_to_array(folded, NULL)" : "tgate_pairs(folded)") +
                       " @> ARRAY[$3]" + order,
                   {std::to_string(key), std::to_string(below), folded, std::to_string(limit)});
    else
      result =
          run(columns + "$3 = ''" + order, {std::to_string(key), std::to_string(below), "", std::to_string(limit)});
    for (int i = 0; i < PQntuples(result.get()); ++i) {
      Post post;
      post.id = integer(result.get(), i, 0);
      post.date = integer(result.get(), i, 1);
      post.album = integer(result.get(), i, 2);
      post.text = text(result.get(), i, 3);
      post.links = text(result.get(), i, 4);
      found.push_back(std::move(post));
    }
    return found;
  }

  ChannelStats stats(std::int64_t key) override {
    const auto result =
        run("SELECT count(*), min(id), max(id), (SELECT date FROM posts WHERE channel = $1 ORDER BY id LIMIT 1), "
            "(SELECT date FROM posts WHERE channel = $1 ORDER BY id DESC LIMIT 1) FROM posts WHERE channel = $1",
            {std::to_string(key)});
    ChannelStats stats;
    if (PQntuples(result.get()) == 1) {
      stats.messages = integer(result.get(), 0, 0);
      stats.oldest_id = integer(result.get(), 0, 1);
      stats.newest_id = integer(result.get(), 0, 2);
      stats.oldest_date = integer(result.get(), 0, 3);
      stats.newest_date = integer(result.get(), 0, 4);
    }
    return stats;
  }

  std::uint64_t file_bytes() override {
    const auto result =
        run("SELECT pg_total_relation_size('posts') + pg_total_relation_size('channels') + "
            "pg_total_relation_size('leases')",
            {});
    return static_cast<std::uint64_t>(integer(result.get(), 0, 0));
  }

  // After a backfill: the planner's statistics of the posts, so that it chooses between
  // the gram indexes and a walk of the channel by how common a keyword is (autovacuum
  // would come to it later; a search right after a large backfill would meet old ones).
  void checkpoint() override { run("ANALYZE posts", {}); }

  bool hold(const std::string& name, const std::string& holder, std::chrono::seconds ttl) override {
    const auto result =
        run("INSERT INTO leases(channel, holder, expires) SELECT key, $2, now() + make_interval(secs => $3) "
            "FROM channels WHERE name = $1 ON CONFLICT (channel) DO UPDATE SET holder = excluded.holder, "
            "expires = excluded.expires WHERE leases.holder = excluded.holder OR leases.expires <= now() RETURNING 1",
            {name, holder, std::to_string(ttl.count())});
    return PQntuples(result.get()) > 0;
  }

  void release(const std::string& name, const std::string& holder) override {
    run("DELETE FROM leases l USING channels c WHERE l.channel = c.key AND c.name = $1 AND l.holder = $2",
        {name, holder});
  }

 private:
  // BEGIN ... COMMIT, rolled back when left without commit().
  class Transaction {
   public:
    explicit Transaction(PgStore& store) : store_(store) { store_.run("BEGIN", {}); }
    ~Transaction() {
      if (!done_ && store_.conn_) PQclear(PQexec(store_.conn_.get(), "ROLLBACK"));
    }
    void commit() {
      store_.run("COMMIT", {});
      done_ = true;
    }

   private:
    PgStore& store_;
    bool done_ = false;
  };

  // The connection, made (and the schema migrated, once) when there is none; throws
  // StoreError with `unreachable` while the server cannot be reached, trying again only
  // after the backoff's wait.
  PGconn* connection() {
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) return conn_.get();
    conn_.reset();
    const auto now = Clock::now();
    if (now < next_attempt_)
      throw StoreError("PostgreSQL at " + where_ + " cannot be reached (trying again shortly): " + last_failure_, false,
                       true);
    // Defaults first: the connection string's own settings, expanded from dbname, override them.
    const std::array<const char*, 6> keywords = {"connect_timeout", "keepalives_idle", "application_name",
                                                 "client_encoding", "dbname",          nullptr};
    const std::array<const char*, 6> values = {
        connect_timeout_s, keepalives_idle_s, "tgate", "UTF8", url_.c_str(), nullptr};
    Conn conn(PQconnectdbParams(keywords.data(), values.data(), 1));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
      failed(conn ? one_line(PQerrorMessage(conn.get())) : std::string("out of memory"));
      throw StoreError("cannot connect to PostgreSQL at " + where_ + ": " + last_failure_, false, true);
    }
    // The server's notices ("already exists, skipping") are not for the log.
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
    conn_ = std::move(conn);
    if (!migrated_) {
      try {
        migrate();
      } catch (...) {
        conn_.reset();
        throw;
      }
      migrated_ = true;
    }
    if (backoff_ > first_backoff) spdlog::info("The index's PostgreSQL at {} answers again", where_);
    backoff_ = first_backoff;
    next_attempt_ = {};
    return conn_.get();
  }

  void failed(std::string why) {
    if (last_failure_ != why || backoff_ == first_backoff)
      spdlog::warn("The index's PostgreSQL at {} cannot be reached, trying again in {} ms: {}", where_,
                   backoff_.count(), why);
    last_failure_ = std::move(why);
    next_attempt_ = Clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, last_backoff);
  }

  // Runs one statement with text parameters; throws StoreError when it fails.
  Result run(const std::string& sql, const std::vector<std::string>& parameters) {
    PGconn* conn = connection();
    std::vector<const char*> values;
    values.reserve(parameters.size());
    for (const auto& value : parameters) values.push_back(value.c_str());
    return checked(conn, sql,
                   Result(PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                       nullptr, nullptr, 0)));
  }

  // Runs statements without parameters (a migration).
  void run_script(const std::string& sql) {
    PGconn* conn = connection();
    checked(conn, sql, Result(PQexec(conn, sql.c_str())));
  }

  Result checked(PGconn* conn, const std::string& sql, Result result) {
    const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    const char* code = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    const std::string state = code ? code : "";
    const std::string message = one_line(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn));
    const bool lost = PQstatus(conn) != CONNECTION_OK || is_unreachable_state(state);
    if (lost) {
      conn_.reset();
      // The first attempt again is at once (a server restarted is often back); later
      // ones wait longer each time.
      last_failure_ = message;
      next_attempt_ = {};
    }
    throw StoreError(sql.substr(0, 40) + ": " + message, is_disk_state(state), lost);
  }

  // Makes or updates the schema, once at a time across every instance sharing the
  // database (a transaction-scoped advisory lock: released at COMMIT or when the
  // connection drops).
  void migrate() {
    Transaction transaction(*this);
    run("SELECT pg_advisory_xact_lock($1)", {std::to_string(migration_lock)});
    run("CREATE TABLE IF NOT EXISTS schema_version(version integer NOT NULL)", {});
    auto current = run("SELECT version FROM schema_version", {});
    int version = 0;
    if (PQntuples(current.get()) == 0)
      run("INSERT INTO schema_version(version) VALUES (0)", {});
    else
      version = static_cast<int>(integer(current.get(), 0, 0));
    if (version > schema_version)
      throw StoreError("the index was written by a newer tgate (schema " + std::to_string(version) + ")", false);
    const int from = version;
    for (; version < schema_version; ++version) run_script(migrations[version]);
    run("UPDATE schema_version SET version = $1", {std::to_string(version)});
    transaction.commit();
    if (from != version) spdlog::info("The index's PostgreSQL at {}: schema {} made from {}", where_, version, from);
    // pg_trgm splits text into words by the database's character classes: under a ctype
    // that does not know CJK letters it takes none of their trigrams, and those searches
    // read the whole trigram index.
    const auto trigrams = run("SELECT cardinality(show_trgm('中文字'))", {});
    if (integer(trigrams.get(), 0, 0) == 0)
      spdlog::warn(
          "The index's database at {} does not take CJK letters for word characters (its LC_CTYPE); searches of "
          "CJK keywords of 3 or more characters are slow there: create it with a UTF-8 locale such as C.UTF-8",
          where_);
  }

  std::string url_;
  std::string where_;
  Conn conn_;
  bool migrated_ = false;
  std::chrono::milliseconds backoff_ = first_backoff;
  Clock::time_point next_attempt_{};
  std::string last_failure_;
};

}  // namespace

bool is_postgresql_url(const std::string& location) {
  return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::unique_ptr<Store> open_postgresql_store(const std::string& url) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
  if (!options) {
    // libpq's message names the fault; it may quote the string, so it is not passed on.
    PQfreemem(error);
    throw StoreError("the index's PostgreSQL connection string cannot be parsed", false);
  }
  PQconninfoFree(options);
  if (has_password(url))
    spdlog::warn(
        "The index's connection string holds a password: keep it in a passfile instead (see docs/operations.md)");
  return std::make_unique<PgStore>(url);
}

}  // namespace indexing
