#include "indexing/indexer.hpp"

#include "async/spawn.hpp"
#include "indexing/post_of.hpp"
#include "metrics/metrics.hpp"
#include "telegram/chats.hpp"
#include "telegram/error.hpp"
#include "telegram/fields.hpp"
#include "telegram/requests.hpp"

#include <boost/json/array.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <set>
#include <tuple>
#include <utility>

namespace indexing {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t history_page_limit = 100;
// The trigram index takes rows in once the writes have left the store quiet this long, a
// few rows a call (about 15 ms of work a row) so that a write arriving meanwhile waits
// little.
constexpr std::chrono::milliseconds backlog_quiet{100};
constexpr std::size_t backlog_rows_per_call = 4;
// A store that is never quiet (many channels backfilling at once) still gets a call this
// often.
constexpr std::chrono::seconds backlog_at_least_every{5};
constexpr std::chrono::seconds warm_at_most_every{60};
// A channel's states, as GET /api/v1/index and /metrics name them.
constexpr std::array<std::string_view, 6> states = {"waiting", "resolving", "backfilling",
                                                    "current", "paused",    "standby"};

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The channel's own id of a TDLib message id; 0 for one that is not a channel message's.
std::int64_t channel_id_of(std::int64_t tdlib_id) {
  if (tdlib_id <= 0 || (tdlib_id & ((std::int64_t{1} << telegram::message_id_shift) - 1)) != 0) return 0;
  return tdlib_id >> telegram::message_id_shift;
}

// The channel's lease went to another instance while this one indexed it.
struct LeaseLost : std::runtime_error {
  LeaseLost() : std::runtime_error("its lease went to another instance") {}
};

// The store the settings name: the shared PostgreSQL index of TGATE_INDEX_URL, else the
// SQLite file. `first`: the process's first connection (SQLite checks the file's integrity).
std::unique_ptr<Store> open_store(const IndexSettings& settings, bool first) {
  return settings.url.empty() ? open_sqlite_store(settings.path, first) : open_postgresql_store(settings.url);
}

// On the store's thread: puts the `chosen` channels in the store, then lists them all
// (with their figures when `count`).
std::vector<ListedChannel> list_channels(Store& store, const std::vector<std::string>& chosen, bool count) {
  for (const auto& name : chosen) store.add_channel(name);
  std::vector<ListedChannel> listed;
  for (auto& row : store.channels()) {
    const auto stats = count ? store.stats(row.key) : ChannelStats{};
    listed.push_back({std::move(row), stats});
  }
  return listed;
}

// What taking or renewing a lease found; a channel taken over is read again (its last
// holder moved it on).
struct Lease {
  bool held = false;
  std::optional<ChannelRow> row;
  ChannelStats stats;
};

}  // namespace

struct Indexer::Channel {
  explicit Channel(asio::any_io_executor executor, ChannelRow row) : row(std::move(row)), wake(std::move(executor)) {}
  ChannelRow row;
  std::string state = "waiting";
  std::string reason;  // why it is paused
  bool disk_paused = false;
  bool unreachable = false;  // paused: the shared index's database cannot be reached
  bool removed = false;
  bool opened = false;
  bool resolved = false;         // in this process (a new TDLib client may not know the chat yet)
  std::int64_t newest_seen = 0;  // the newest message id indexed by any way
  // What GET /api/v1/index shows of it: counted by the store at the start and after each
  // backfill and catch-up, kept up in between from what is written (a count of a large
  // channel reads all of its rows, too slow for every look).
  ChannelStats stats;
  // Posts still to read again at the first catch-up (indexed before this process started).
  std::int64_t recheck_left = 0;
  // Ids deleted while this process ran: an edit fetched before its post's deletion but
  // written after it does not bring the post back.
  std::set<std::int64_t> deleted;
  // This instance holds the channel's lease (always on a store of one process), renewed
  // last at `renewed`; the next backfill or catch-up is due at `next_round`.
  bool held = false;
  Clock::time_point renewed{};
  Clock::time_point next_round{};
  async::steady_timer wake;  // the wait until the next catch-up or retry; cancelled to wake early
};

Indexer::Indexer(asio::any_io_executor executor, IndexSettings settings)
    : executor_(std::move(executor)), settings_(std::move(settings)), backlog_wake_(executor_), warm_wake_(executor_) {
  // The start reads the store on this thread: nothing else runs yet.
  auto store = open_store(settings_, true);
  where_ = store->where();
  try {
    add_channels(list_channels(*store, settings_.channels, true));
    listed_ = true;
    metrics::index_file_bytes(store->file_bytes());
  } catch (const StoreError& error) {
    // A shared index's server that cannot be reached yet: the channels are listed once it
    // can (follow_index).
    if (!error.unreachable) throw;
    spdlog::warn("The index at {} cannot be reached yet; indexing starts once it can: {}", where_, error.what());
  }
  writer_ = std::make_unique<StoreThread>(std::move(store), "index_write");
  reader_ = std::make_unique<StoreThread>(open_store(settings_, false), "index_read");
  spdlog::info("The index {} holds {} channel(s); indexing them once signed in", where_, channels_.size());
}

// Adds the channels listed that this process does not know yet; in a shared index, also
// drops those no longer listed (removed through another instance).
void Indexer::add_channels(const std::vector<ListedChannel>& listed) {
  for (const auto& [row, stats] : listed) {
    if (channels_.contains(row.name)) continue;
    auto channel = std::make_shared<Channel>(executor_, row);
    channel->newest_seen = row.head;
    channel->stats = stats;
    channel->held = !shared();
    if (row.head > 0) channel->recheck_left = settings_.recheck;
    publish_metrics(*channel);
    channels_.emplace(row.name, channel);
    if (client_) run_channel(channel);
  }
  if (!shared()) return;
  for (auto at = channels_.begin(); at != channels_.end();) {
    const auto& name = at->first;
    if (std::any_of(listed.begin(), listed.end(), [&name](const ListedChannel& one) { return one.row.name == name; })) {
      ++at;
      continue;
    }
    spdlog::info("Channel {} was removed from the shared index", name);
    at->second->removed = true;
    at->second->wake.cancel();
    publish_metrics(*at->second);
    at = channels_.erase(at);
  }
}

// A shared index: every third of the lease, the store's list of channels (other instances
// add and remove them) is followed here; the chosen channels are put in it once it answers.
async::awaitable<void> Indexer::follow_index() {
  async::steady_timer wait(executor_);
  for (;;) {
    try {
      auto list = [chosen = listed_ ? std::vector<std::string>{} : settings_.channels](Store& store) {
        return list_channels(store, chosen, false);
      };
      const auto listed = co_await writer_->run(list);
      listed_ = true;
      add_channels(listed);
    } catch (const StoreError&) {
      // (Each channel's task says so, and pauses.)
    }
    wait.expires_after(renew_every());
    co_await wait.async_wait();
  }
}

std::chrono::seconds Indexer::renew_every() const { return std::max(std::chrono::seconds(1), settings_.lease / 3); }

// True when this instance holds the channel's lease now (always on a store of one
// process). A channel taken over is read again: its last holder moved it on.
async::awaitable<bool> Indexer::take_lease(Channel& channel) {
  if (!shared()) co_return true;
  auto take = [name = channel.row.name, holder = settings_.holder, lease = settings_.lease,
               reread = !channel.held](Store& store) {
    Lease result;
    result.held = store.hold(name, holder, lease);
    if (result.held && reread) {
      result.row = store.channel(name);
      if (result.row) result.stats = store.stats(result.row->key);
    }
    return result;
  };
  auto lease = co_await writer_->run(take);
  channel.renewed = Clock::now();
  if (lease.held && !channel.held) {
    if (lease.row) channel.row = std::move(*lease.row);
    channel.newest_seen = std::max(channel.newest_seen, channel.row.head);
    channel.stats = lease.stats;
    channel.next_round = {};
    spdlog::info("Indexing channel {}: this instance ({}) holds it now", channel.row.name, settings_.holder);
  } else if (!lease.held && channel.held) {
    spdlog::warn("Indexing channel {}: another instance holds it now; this one stops indexing it", channel.row.name);
  }
  channel.held = lease.held;
  co_return lease.held;
}

// During a long backfill: renews the lease when a third of it has passed; throws LeaseLost
// when another instance has it.
async::awaitable<void> Indexer::renew(Channel& channel) {
  if (!shared() || Clock::now() - channel.renewed < renew_every()) co_return;
  const bool held = co_await take_lease(channel);
  if (!held) throw LeaseLost();
}

Indexer::~Indexer() = default;

void Indexer::start(const signin::State& state) {
  async::spawn_logged(executor_, wait_for_client(state), "The index stopped", spdlog::level::err);
  async::spawn_logged(executor_, take_in_backlog(), "The trigram index stopped taking posts in", spdlog::level::err);
  async::spawn_logged(executor_, keep_warm(), "Reading the index in stopped", spdlog::level::err);
}

// The searches' connection reads each backfilled channel's text once, a channel at a time
// (searches go between them), so that its first search is as fast as the next
// (Store::warm): after a start, and when the trigram index has caught up after writes
// that grew the file (SQLite maps a grown file anew), at most once a minute.
async::awaitable<void> Indexer::keep_warm() {
  async::steady_timer spacing(executor_);
  for (;;) {
    if (co_await warm_all()) {
      spacing.expires_after(warm_at_most_every);
      co_await spacing.async_wait();
    }
    if (!caught_up_since_warm_) {
      warm_wake_.expires_after(std::chrono::hours(24));
      co_await warm_wake_.async_wait();  // woken when the trigram index catches up
    }
    caught_up_since_warm_ = false;
  }
}

// True when it read: the file has grown since the last reading and a channel is backfilled.
async::awaitable<bool> Indexer::warm_all() {
  auto size = [](Store& store) { return store.file_bytes(); };
  const auto bytes = co_await reader_->run(size);
  if (bytes == warmed_bytes_) co_return false;
  std::vector<std::int64_t> keys;
  for (const auto& [name, channel] : channels_)
    if (channel->row.backfill_done) keys.push_back(channel->row.key);
  if (keys.empty()) co_return false;
  warmed_bytes_ = bytes;
  for (const auto key : keys) co_await warm(key);
  co_return true;
}

// A few milliseconds a call, so that a search waits little behind it.
async::awaitable<void> Indexer::warm(std::int64_t key) {
  std::int64_t from = 0;
  try {
    do {
      auto read = [key, from](Store& store) { return store.warm(key, from); };
      from = co_await reader_->run(read);
    } while (from != 0);
  } catch (const StoreError& error) {
    spdlog::debug("Reading the index in failed: {}", error.what());
  }
}

// Feeds the store's trigram index the rows written since (searched by scanning until
// then) whenever the other writes leave the store quiet: a backfill that Telegram paces
// leaves gaps between its pages, and a fast one finishes first.
async::awaitable<void> Indexer::take_in_backlog() {
  auto take_in = [](Store& store) { return store.index_backlog(backlog_rows_per_call); };
  auto checkpoint = [](Store& store) { store.checkpoint(); };
  bool more = true;  // (an index migrated or stopped midway starts with a backlog)
  auto last_call = Clock::now();
  for (;;) {
    if (!more) {
      if (!written_since_backlog_) {
        backlog_wake_.expires_after(std::chrono::hours(24));
        co_await backlog_wake_.async_wait();  // woken by a write
      }
      more = true;
      last_call = Clock::now();
    } else if (!writer_->idle_for(backlog_quiet) && Clock::now() - last_call < backlog_at_least_every) {
      backlog_wake_.expires_after(backlog_quiet);
      co_await backlog_wake_.async_wait();
    } else {
      bool failed = false;
      last_call = Clock::now();
      written_since_backlog_ = false;
      try {
        more = co_await writer_->run_in_idle_time(take_in);
        // Caught up: the log goes back into the file (as after a backfill).
        if (!more) co_await writer_->run_in_idle_time(checkpoint);
      } catch (const StoreError& error) {
        // (The channels' writes report a failing store; this waits and tries again.)
        spdlog::debug("The trigram index could not take rows in: {}", error.what());
        failed = true;
      }
      if (failed) {
        backlog_wake_.expires_after(settings_.retry);
        co_await backlog_wake_.async_wait();
      }
      // The file has stopped growing for now: keep_warm reads it in again if it grew.
      if (!more && !failed) {
        caught_up_since_warm_ = true;
        warm_wake_.cancel();
      }
    }
  }
}

void Indexer::note_written() {
  written_since_backlog_ = true;
  backlog_wake_.cancel();
}

async::awaitable<void> Indexer::wait_for_client(const signin::State& state) {
  async::steady_timer poll(executor_);
  while (!state.clientStatic) {
    poll.expires_after(std::chrono::milliseconds(200));
    co_await poll.async_wait();
  }
  client_ = state.clientStatic;
  for (const char* type : {"updateNewMessage", "updateMessageContent", "updateDeleteMessages", "updateChatLastMessage"})
    subscriptions_.push_back(client_->subscribe(type, [this](const json::object& update) { on_update(update); }));
  for (auto& [name, channel] : channels_) run_channel(channel);
  if (shared())
    async::spawn_logged(executor_, follow_index(), "Following the shared index stopped", spdlog::level::err);
}

void Indexer::run_channel(const std::shared_ptr<Channel>& channel) {
  async::spawn_logged(executor_, channel_task(channel), "Indexing channel " + channel->row.name + " stopped",
                      spdlog::level::err);
}

void Indexer::set_state(Channel& channel, std::string state, std::string reason) {
  channel.state = std::move(state);
  channel.reason = std::move(reason);
  publish_metrics(channel);
}

void Indexer::publish_metrics(Channel& channel) {
  metrics::index_channel(channel.row.name, channel.stats.messages, channel.removed ? "" : channel.state, states);
}

async::awaitable<void> Indexer::channel_task(std::shared_ptr<Channel> channel) {
  auto& row = channel->row;
  while (!channel->removed) {
    std::chrono::seconds wait = settings_.catch_up;
    bool due = true;
    bool give_up_lease = false;
    try {
      const bool held = co_await take_lease(*channel);
      if (!held) {
        due = false;
        set_state(*channel, "standby");
      } else if (Clock::now() < channel->next_round) {
        due = false;  // woken to renew the lease only
      } else {
        if (!channel->resolved) co_await resolve(*channel);
        if (channel->removed) break;
        if (!channel->opened) {
          // TDLib receives all of a channel's updates only while the chat is open
          // (td_api.tl, openChat); it keeps an open chat's messages in memory.
          try {
            co_await client_->send(telegram::requests::open_chat(row.chat_id), telegram::Wait::unbounded);
          } catch (const telegram::TdError&) {
          }
          channel->opened = true;
        }
        if (!row.backfill_done) co_await backfill(*channel);
        if (channel->removed) break;
        co_await catch_up(*channel);
        if (channel->removed) break;
        if (channel->disk_paused)
          spdlog::info("Indexing channel {} goes on: the index's disk has room again", row.name);
        if (channel->unreachable) spdlog::info("Indexing channel {} goes on: the index's database answers", row.name);
        channel->disk_paused = false;
        channel->unreachable = false;
        co_await count(*channel);
        set_state(*channel, "current");
        auto file_bytes = [](Store& store) { return store.file_bytes(); };
        metrics::index_file_bytes(co_await writer_->run(file_bytes));
      }
    } catch (const LeaseLost&) {
      set_state(*channel, "standby");
    } catch (const telegram::TdError& error) {
      if (error.kind == telegram::ErrorKind::flood_wait) {
        wait = std::chrono::seconds(std::max<std::int64_t>(error.retry_after, 1));
        spdlog::warn("Indexing channel {} waits {} s for Telegram's flood control", row.name, wait.count());
        set_state(*channel, "paused", fmt::format("flood wait: resumes after {} s", wait.count()));
      } else {
        wait = settings_.retry;
        spdlog::warn("Indexing channel {} failed, trying again in {} s: {}", row.name, wait.count(), error.what());
        set_state(*channel, "paused", std::string("telegram: ") + error.what());
        // This account cannot reach the channel: another instance's may.
        give_up_lease = shared() && !channel->resolved;
      }
    } catch (const StoreError& error) {
      wait = settings_.retry;
      const bool already = (channel->disk_paused && error.disk_full) || (channel->unreachable && error.unreachable);
      channel->disk_paused = error.disk_full;
      channel->unreachable = error.unreachable;
      if (!already)
        spdlog::warn("Indexing channel {} is paused, searches of it go to Telegram meanwhile ({}): {}", row.name,
                     error.disk_full     ? "the index's disk is full or failing"
                     : error.unreachable ? "the index's database cannot be reached"
                                         : "the index failed",
                     error.what());
      set_state(*channel, "paused", std::string(error.disk_full ? "disk: " : "index: ") + error.what());
    } catch (const boost::system::system_error& error) {
      if (error.code() == asio::error::operation_aborted) co_return;
      wait = settings_.retry;
      set_state(*channel, "paused", error.what());
    } catch (const std::exception& error) {
      wait = settings_.retry;
      spdlog::warn("Indexing channel {} failed, trying again in {} s: {}", row.name, wait.count(), error.what());
      set_state(*channel, "paused", error.what());
    }
    if (channel->removed) break;
    if (give_up_lease) {
      try {
        auto release = [name = row.name, holder = settings_.holder](Store& store) { store.release(name, holder); };
        co_await writer_->run(release);
        channel->held = false;
      } catch (const StoreError&) {
      }
    }
    if (due) channel->next_round = Clock::now() + wait;
    auto sleep = std::chrono::duration_cast<std::chrono::milliseconds>(channel->next_round - Clock::now());
    sleep = std::max(sleep, std::chrono::milliseconds(0));
    // A lease is renewed every third of it, whatever the channel does meanwhile.
    if (shared()) sleep = channel->held ? std::min<std::chrono::milliseconds>(sleep, renew_every()) : renew_every();
    channel->wake.expires_after(sleep);
    co_await channel->wake.async_wait();
  }
}

async::awaitable<void> Indexer::resolve(Channel& channel) {
  set_state(channel, "resolving");
  const auto chat_id = co_await telegram::resolve_channel(*client_, channel.row.name);
  const auto chat = co_await client_->send(telegram::requests::get_chat(chat_id), telegram::Wait::unbounded);
  if (channel.removed) co_return;
  channel.row.chat_id = chat_id;
  channel.row.title = telegram::text_field(chat, "title");
  channel.row.last_heard = now();
  channel.resolved = true;
  co_await save(channel);
}

async::awaitable<std::vector<json::object>> Indexer::history_page(Channel& channel, std::int64_t from) {
  const auto answer = co_await client_->send(
      telegram::requests::get_chat_history(channel.row.chat_id, from > 0 ? telegram::tdlib_message_id(from) : 0,
                                           history_page_limit),
      telegram::Wait::unbounded);
  std::vector<json::object> messages;
  if (const auto* page = telegram::array_field(answer, "messages"))
    for (const auto& message : *page)
      if (message.is_object() && telegram::channel_message_id(message.as_object()) > 0)
        messages.push_back(message.as_object());
  channel.row.last_heard = now();
  co_return messages;
}

async::awaitable<void> Indexer::put(Channel& channel, std::vector<Post> posts) {
  for (const auto& post : posts) channel.newest_seen = std::max(channel.newest_seen, post.id);
  auto put_posts = [posts = std::move(posts), row = channel.row](Store& store) { store.put_posts(posts, row); };
  co_await writer_->run(put_posts);
  note_written();
}

async::awaitable<void> Indexer::save(Channel& channel) {
  auto save_channel = [row = channel.row](Store& store) { store.save_channel(row); };
  co_await writer_->run(save_channel);
}

async::awaitable<void> Indexer::count(Channel& channel) {
  auto stats = [key = channel.row.key](Store& store) { return store.stats(key); };
  channel.stats = co_await writer_->run(stats);
}

void Indexer::note_new(Channel& channel, const std::vector<Post>& posts) {
  auto& stats = channel.stats;
  for (const auto& post : posts) {
    if (stats.messages == 0 || post.id < stats.oldest_id) stats.oldest_id = post.id, stats.oldest_date = post.date;
    if (post.id > stats.newest_id) stats.newest_id = post.id, stats.newest_date = post.date;
  }
  stats.messages += static_cast<std::int64_t>(posts.size());
}

async::awaitable<void> Indexer::backfill(Channel& channel) {
  auto& row = channel.row;
  set_state(channel, "backfilling");
  if (row.backfill_from == 0)
    spdlog::info("Indexing channel {}: backfill starts from its newest message", row.name);
  else
    spdlog::info("Indexing channel {}: backfill resumes below message {} ({} messages indexed)", row.name,
                 row.backfill_from, channel.stats.messages);
  const auto started = Clock::now();
  auto last_line = started;
  std::int64_t done = 0;
  double last_fraction = 0;
  for (;;) {
    co_await renew(channel);
    const auto page = co_await history_page(channel, row.backfill_from);
    if (channel.removed) co_return;
    if (page.empty()) {
      row.backfill_done = true;
      co_await save(channel);
      auto checkpoint = [](Store& store) { store.checkpoint(); };
      co_await writer_->run(checkpoint);
      co_await count(channel);
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      spdlog::info("Indexing channel {}: backfill done, {} messages indexed ({} in {:.1f} s)", row.name,
                   channel.stats.messages, done, seconds);
      co_return;
    }
    std::vector<Post> posts;
    posts.reserve(page.size());
    std::int64_t oldest = row.backfill_from, newest = 0;
    for (const auto& message : page) {
      posts.push_back(post_of(message));
      const auto id = posts.back().id;
      if (oldest == 0 || id < oldest) oldest = id;
      newest = std::max(newest, id);
    }
    const auto before = row;
    const auto stats_before = channel.stats;
    if (row.head == 0) row.head = newest;
    row.backfill_from = oldest;
    note_new(channel, posts);  // (all below the indexed ones)
    std::exception_ptr failure;
    try {
      co_await put(channel, std::move(posts));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      row = before;  // nothing of the page was committed
      channel.stats = stats_before;
      std::rethrow_exception(failure);
    }
    done += static_cast<std::int64_t>(page.size());
    publish_metrics(channel);
    // Message ids count a channel's posts closely enough for the share done.
    const double fraction = row.head > 0 ? static_cast<double>(row.head - row.backfill_from) / row.head : 1.0;
    const auto now_time = Clock::now();
    if (fraction - last_fraction >= 0.1 || now_time - last_line >= std::chrono::minutes(1)) {
      const double seconds = std::max(std::chrono::duration<double>(now_time - started).count(), 1e-3);
      const double rate = done / seconds;
      const double left = fraction > 0 ? seconds * (1 - fraction) / fraction : 0;
      spdlog::info("Indexing channel {}: {:.0f} % backfilled, {} messages, {:.0f} messages/s, about {:.0f} s left",
                   row.name, fraction * 100, channel.stats.messages, rate, left);
      last_fraction = fraction;
      last_line = now_time;
    }
  }
}

async::awaitable<void> Indexer::catch_up(Channel& channel) {
  auto& row = channel.row;
  // After a restart the newest posts are read again down to `recheck_left` of them: TDLib
  // sends what changed while tgate was stopped only as a channel difference, which a fresh
  // database (no TGATE_DATA_DIR) does not have and a "too long" one leaves out. Pages carry
  // the edits; indexed posts missing from them were deleted.
  const bool rechecking = channel.recheck_left > 0;
  std::int64_t left = channel.recheck_left;
  std::int64_t from = 0, newest = 0, lowest = 0;
  std::set<std::int64_t> seen;
  for (;;) {
    const auto page = co_await history_page(channel, from);
    if (channel.removed) co_return;
    if (page.empty()) {
      lowest = 1;  // the channel's first post was read
      break;
    }
    std::vector<Post> posts;
    std::int64_t oldest = 0;
    for (const auto& message : page) {
      posts.push_back(post_of(message));
      const auto id = posts.back().id;
      if (oldest == 0 || id < oldest) oldest = id;
      newest = std::max(newest, id);
      if (rechecking) seen.insert(id);
    }
    co_await put(channel, std::move(posts));
    lowest = oldest;
    left -= static_cast<std::int64_t>(page.size());
    if (oldest <= row.head && left <= 0) break;
    from = oldest;
  }
  if (rechecking && newest > 0) {
    auto ids = [key = row.key, lowest, newest](Store& store) { return store.post_ids(key, lowest, newest); };
    std::vector<std::int64_t> gone;
    for (const auto id : co_await writer_->run(ids))
      if (!seen.contains(id)) gone.push_back(id);
    if (!gone.empty()) {
      spdlog::info("Indexing channel {}: {} post(s) deleted while tgate was stopped are removed", row.name,
                   gone.size());
      auto delete_posts = [key = row.key, gone](Store& store) { store.delete_posts(key, gone); };
      co_await writer_->run(delete_posts);
      note_written();
    }
  }
  channel.recheck_left = 0;
  if (!channel.removed && newest > row.head) {
    row.head = newest;
    co_await save(channel);
  }
}

Indexer::Channel* Indexer::channel_of_chat(std::int64_t chat_id) {
  if (chat_id == 0) return nullptr;
  for (auto& [name, channel] : channels_)
    if (channel->row.chat_id == chat_id && channel->held &&
        (channel->row.backfill_from != 0 || channel->row.backfill_done))
      return channel.get();
  return nullptr;
}

void Indexer::on_update(const json::object& update) {
  // Each update's store calls are posted in the order the updates came, so a post's
  // deletion is written after the post.
  async::spawn_logged(executor_, apply_update(update), "Indexing an update", spdlog::level::warn);
}

async::awaitable<void> Indexer::apply_update(json::object update) {
  const auto type = telegram::type_of(update);
  try {
    if (type == "updateNewMessage") {
      const auto* message = telegram::object_field(update, "message");
      if (!message) co_return;
      auto* channel = channel_of_chat(telegram::integer_field(*message, "chat_id"));
      if (!channel || telegram::channel_message_id(*message) <= 0) co_return;
      channel->row.last_heard = now();
      std::vector<Post> posts{post_of(*message)};  // (named: see put's callers)
      note_new(*channel, posts);
      publish_metrics(*channel);
      co_await put(*channel, std::move(posts));
    } else if (type == "updateMessageContent") {
      const auto chat_id = telegram::integer_field(update, "chat_id");
      const auto id = channel_id_of(telegram::integer_field(update, "message_id"));
      auto* channel = channel_of_chat(chat_id);
      if (!channel || id == 0) co_return;
      // The whole message, for the links of its buttons and entities.
      const auto name = channel->row.name;
      const auto message = co_await telegram::get_message(*client_, chat_id, id);
      const auto found = channels_.find(name);
      if (!message || found == channels_.end() || found->second->removed || found->second->deleted.contains(id))
        co_return;
      std::vector<Post> posts{post_of(*message)};
      co_await put(*found->second, std::move(posts));
    } else if (type == "updateDeleteMessages") {
      // Messages TDLib only dropped from its cache are still in the channel.
      if (!telegram::flag_field(update, "is_permanent") || telegram::flag_field(update, "from_cache")) co_return;
      auto* channel = channel_of_chat(telegram::integer_field(update, "chat_id"));
      const auto* ids = telegram::array_field(update, "message_ids");
      if (!channel || !ids) co_return;
      std::vector<std::int64_t> gone;
      for (const auto& id : *ids) {
        std::int64_t value = 0;
        if (id.is_int64()) value = id.as_int64();
        if (const auto channel_id = channel_id_of(value)) gone.push_back(channel_id);
      }
      channel->deleted.insert(gone.begin(), gone.end());
      channel->stats.messages =
          std::max<std::int64_t>(0, channel->stats.messages - static_cast<std::int64_t>(gone.size()));
      publish_metrics(*channel);
      auto delete_posts = [key = channel->row.key, gone = std::move(gone)](Store& store) {
        store.delete_posts(key, gone);
      };
      co_await writer_->run(delete_posts);
      note_written();
    } else if (type == "updateChatLastMessage") {
      auto* channel = channel_of_chat(telegram::integer_field(update, "chat_id"));
      const auto* last = telegram::object_field(update, "last_message");
      if (!channel || !last) co_return;
      // A last message that jumps without its messages arriving (TDLib's "too long" gap):
      // catch up now instead of at the next round.
      if (telegram::channel_message_id(*last) > channel->newest_seen && channel->state == "current") {
        channel->next_round = {};
        channel->wake.cancel();
      }
    }
  } catch (const StoreError& error) {
    spdlog::warn("The index could not record {} (the next catch-up brings it): {}", type, error.what());
  }
}

async::awaitable<std::optional<search::LocalAnswer>> Indexer::search(std::string name, std::string keyword,
                                                                     std::int64_t count, std::int64_t before) {
  // (In a shared index the list follows the store's, every third of the lease: a channel
  // another instance just added is not backfilled yet anyway.)
  const auto found = channels_.find(name);
  if (found == channels_.end() || found->second->disk_paused) co_return std::nullopt;
  if (!shared() && !found->second->row.backfill_done) co_return std::nullopt;
  std::optional<search::LocalAnswer> answer;
  try {
    // In a shared index, the store's row, not this process's: another instance may index
    // the channel (or have finished its backfill) meanwhile.
    std::optional<ChannelRow> row;
    if (!shared()) row = found->second->row;
    auto search = [shared = shared(), name, row, keyword, count, before](Store& store) {
      std::pair<std::optional<ChannelRow>, std::vector<Post>> result{row, {}};
      if (shared) result.first = store.channel(name);
      if (result.first && result.first->backfill_done)
        result.second = store.search(result.first->key, keyword, count, before);
      return result;
    };
    auto [stored, posts] = co_await reader_->run(search);
    search_failure_.clear();
    if (!stored || !stored->backfill_done) co_return std::nullopt;
    answer.emplace();
    answer->title = stored->title;
    for (auto& post : posts)
      answer->messages.push_back({post.id, std::move(post.text), std::move(post.links), post.date});
  } catch (const StoreError& error) {
    // Once per failure, not once per search (a database down fails every search alike).
    if (search_failure_ != error.what())
      spdlog::warn("The index could not search channel {}, asking Telegram instead: {}", name, error.what());
    search_failure_ = error.what();
  }
  co_return answer;
}

async::awaitable<json::object> Indexer::describe() {
  std::uint64_t bytes = 0;
  std::int64_t backlog = 0;
  // A shared index: each channel's row as stored (its holder among it), and the figures of
  // those another instance indexes (this process keeps its own channels' figures up).
  struct Stored {
    std::map<std::string, ChannelRow> rows;
    std::map<std::string, ChannelStats> stats;
  };
  std::vector<std::string> elsewhere;
  for (const auto& [name, channel] : channels_)
    if (shared() && !channel->held) elsewhere.push_back(name);
  Stored stored;
  try {
    auto sizes = [](Store& store) { return std::pair(store.file_bytes(), store.backlog()); };
    std::tie(bytes, backlog) = co_await reader_->run(sizes);
    auto read = [elsewhere](Store& store) {
      Stored found;
      for (auto& row : store.channels()) found.rows[row.name] = row;
      for (const auto& name : elsewhere)
        if (const auto at = found.rows.find(name); at != found.rows.end())
          found.stats[name] = store.stats(at->second.key);
      return found;
    };
    if (shared()) stored = co_await reader_->run(read);
  } catch (const StoreError&) {
  }
  json::array list;
  for (const auto& [name, channel] : channels_) {
    const auto in_store = stored.rows.find(name);
    const bool other = !channel->held && in_store != stored.rows.end();
    const auto& row = other ? in_store->second : channel->row;
    const auto their_stats = stored.stats.find(name);
    const auto& stat = their_stats != stored.stats.end() ? their_stats->second : channel->stats;
    const std::string holder = in_store != stored.rows.end() ? in_store->second.holder : std::string();
    auto optional = [](std::int64_t value) { return value > 0 ? json::value(value) : json::value(nullptr); };
    list.push_back(
        json::object{{"channel", name},
                     {"chat_id", optional(row.chat_id)},
                     {"title", row.title},
                     {"state", channel->state},
                     {"paused_reason", channel->reason.empty() ? json::value(nullptr) : json::value(channel->reason)},
                     {"holder", holder.empty() ? json::value(nullptr) : json::value(holder)},
                     {"backfilled", row.backfill_done},
                     {"messages", stat.messages},
                     {"oldest_id", optional(stat.oldest_id)},
                     {"oldest_date", optional(stat.oldest_date)},
                     {"newest_id", optional(stat.newest_id)},
                     {"newest_date", optional(stat.newest_date)},
                     {"last_heard", optional(row.last_heard)}});
  }
  metrics::index_file_bytes(bytes);
  co_return json::object{
      {"path", where_}, {"file_bytes", bytes}, {"trigram_backlog", backlog}, {"channels", std::move(list)}};
}

async::awaitable<bool> Indexer::add(std::string name) {
  if (channels_.contains(name)) co_return false;
  auto add_channel = [name](Store& store) { return store.add_channel(name); };
  auto row = co_await writer_->run(add_channel);
  // (Another PUT of the same name may have added it meanwhile.)
  if (channels_.contains(name)) co_return false;
  auto channel = std::make_shared<Channel>(executor_, std::move(row));
  channel->held = !shared();
  channels_.emplace(name, channel);
  publish_metrics(*channel);
  spdlog::info("Channel {} is indexed from now on", name);
  if (client_) run_channel(channel);
  co_return true;
}

async::awaitable<bool> Indexer::remove(std::string name) {
  const auto found = channels_.find(name);
  const bool running = found != channels_.end();
  if (running) {
    // Stops the channel's work first, so that nothing of it is written after its removal.
    const auto channel = found->second;
    channels_.erase(found);
    channel->removed = true;
    channel->wake.cancel();
    publish_metrics(*channel);
  }
  auto remove_channel = [name](Store& store) { return store.remove_channel(name); };
  const bool stored = co_await writer_->run(remove_channel);
  if (!running && !stored) co_return false;
  spdlog::info("Channel {} is no longer indexed; its posts are removed from the index", name);
  co_return true;
}

}  // namespace indexing
