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

namespace indexing {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t history_page_limit = 100;
// A channel's states, as GET /api/v1/index and /metrics name them.
constexpr std::array<std::string_view, 5> states = {"waiting", "resolving", "backfilling", "current", "paused"};

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The channel's own id of a TDLib message id; 0 for one that is not a channel message's.
std::int64_t channel_id_of(std::int64_t tdlib_id) {
  if (tdlib_id <= 0 || (tdlib_id & ((std::int64_t{1} << telegram::message_id_shift) - 1)) != 0) return 0;
  return tdlib_id >> telegram::message_id_shift;
}

}  // namespace

struct Indexer::Channel {
  explicit Channel(asio::any_io_executor executor, ChannelRow row) : row(std::move(row)), wake(std::move(executor)) {}
  ChannelRow row;
  std::string state = "waiting";
  std::string reason;  // why it is paused
  bool disk_paused = false;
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
  async::steady_timer wake;  // the wait until the next catch-up or retry; cancelled to wake early
};

Indexer::Indexer(asio::any_io_executor executor, IndexSettings settings)
    : executor_(std::move(executor)), settings_(std::move(settings)) {
  // The start reads the store on this thread: nothing else runs yet.
  auto store = open_sqlite_store(settings_.path);
  for (const auto& name : settings_.channels) store->add_channel(name);
  for (auto& row : store->channels()) {
    auto channel = std::make_shared<Channel>(executor_, row);
    channel->newest_seen = row.head;
    channel->stats = store->stats(row.key);
    if (row.head > 0) channel->recheck_left = settings_.recheck;
    publish_metrics(*channel);
    channels_.emplace(row.name, std::move(channel));
  }
  metrics::index_file_bytes(store->file_bytes());
  writer_ = std::make_unique<StoreThread>(std::move(store), "index_write");
  reader_ = std::make_unique<StoreThread>(open_sqlite_store(settings_.path, false), "index_read");
  spdlog::info("The index {} holds {} channel(s); indexing them once signed in", settings_.path, channels_.size());
}

Indexer::~Indexer() = default;

void Indexer::start(const signin::State& state) {
  async::spawn_logged(executor_, wait_for_client(state), "The index stopped", spdlog::level::err);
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
    try {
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
      if (channel->disk_paused) spdlog::info("Indexing channel {} goes on: the index's disk has room again", row.name);
      channel->disk_paused = false;
      co_await count(*channel);
      set_state(*channel, "current");
      auto file_bytes = [](Store& store) { return store.file_bytes(); };
      metrics::index_file_bytes(co_await writer_->run(file_bytes));
    } catch (const telegram::TdError& error) {
      if (error.kind == telegram::ErrorKind::flood_wait) {
        wait = std::chrono::seconds(std::max<std::int64_t>(error.retry_after, 1));
        spdlog::warn("Indexing channel {} waits {} s for Telegram's flood control", row.name, wait.count());
        set_state(*channel, "paused", fmt::format("flood wait: resumes after {} s", wait.count()));
      } else {
        wait = settings_.retry;
        spdlog::warn("Indexing channel {} failed, trying again in {} s: {}", row.name, wait.count(), error.what());
        set_state(*channel, "paused", std::string("telegram: ") + error.what());
      }
    } catch (const StoreError& error) {
      wait = settings_.retry;
      const bool already = channel->disk_paused && error.disk_full;
      channel->disk_paused = error.disk_full;
      if (!already)
        spdlog::warn("Indexing channel {} is paused, searches of it go to Telegram meanwhile ({}): {}", row.name,
                     error.disk_full ? "the index's disk is full or failing" : "the index failed", error.what());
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
    channel->wake.expires_after(wait);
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
    if (channel->row.chat_id == chat_id && (channel->row.backfill_from != 0 || channel->row.backfill_done))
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
    } else if (type == "updateChatLastMessage") {
      auto* channel = channel_of_chat(telegram::integer_field(update, "chat_id"));
      const auto* last = telegram::object_field(update, "last_message");
      if (!channel || !last) co_return;
      // A last message that jumps without its messages arriving (TDLib's "too long" gap):
      // catch up now instead of at the next round.
      if (telegram::channel_message_id(*last) > channel->newest_seen && channel->state == "current")
        channel->wake.cancel();
    }
  } catch (const StoreError& error) {
    spdlog::warn("The index could not record {} (the next catch-up brings it): {}", type, error.what());
  }
}

async::awaitable<std::optional<search::LocalAnswer>> Indexer::search(std::string name, std::string keyword,
                                                                     std::int64_t count, std::int64_t before) {
  const auto found = channels_.find(name);
  if (found == channels_.end()) co_return std::nullopt;
  const auto channel = found->second;
  if (!channel->row.backfill_done || channel->disk_paused) co_return std::nullopt;
  std::optional<search::LocalAnswer> answer;
  try {
    auto search = [key = channel->row.key, keyword, count, before](Store& store) {
      return store.search(key, keyword, count, before);
    };
    auto posts = co_await reader_->run(search);
    answer.emplace();
    answer->title = channel->row.title;
    for (auto& post : posts)
      answer->messages.push_back({post.id, std::move(post.text), std::move(post.links), post.date});
  } catch (const StoreError& error) {
    spdlog::warn("The index could not search channel {}, asking Telegram instead: {}", name, error.what());
  }
  co_return answer;
}

async::awaitable<json::object> Indexer::describe() {
  std::uint64_t bytes = 0;
  try {
    auto file_bytes = [](Store& store) { return store.file_bytes(); };
    bytes = co_await reader_->run(file_bytes);
  } catch (const StoreError&) {
  }
  json::array list;
  for (const auto& [name, channel] : channels_) {
    const auto& row = channel->row;
    const auto& stat = channel->stats;
    auto optional = [](std::int64_t value) { return value > 0 ? json::value(value) : json::value(nullptr); };
    list.push_back(
        json::object{{"channel", name},
                     {"chat_id", optional(row.chat_id)},
                     {"title", row.title},
                     {"state", channel->state},
                     {"paused_reason", channel->reason.empty() ? json::value(nullptr) : json::value(channel->reason)},
                     {"backfilled", row.backfill_done},
                     {"messages", stat.messages},
                     {"oldest_id", optional(stat.oldest_id)},
                     {"oldest_date", optional(stat.oldest_date)},
                     {"newest_id", optional(stat.newest_id)},
                     {"newest_date", optional(stat.newest_date)},
                     {"last_heard", optional(row.last_heard)}});
  }
  metrics::index_file_bytes(bytes);
  co_return json::object{{"path", settings_.path}, {"file_bytes", bytes}, {"channels", std::move(list)}};
}

async::awaitable<bool> Indexer::add(std::string name) {
  if (channels_.contains(name)) co_return false;
  auto add_channel = [name](Store& store) { return store.add_channel(name); };
  auto row = co_await writer_->run(add_channel);
  // (Another PUT of the same name may have added it meanwhile.)
  if (channels_.contains(name)) co_return false;
  auto channel = std::make_shared<Channel>(executor_, std::move(row));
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
