#pragma once
// The local index of chosen channels: each channel backfilled with getChatHistory (newest
// to oldest, one page at a time, its resume point stored), kept current from TDLib's
// updates (new, edited and deleted posts; a jump of the last message is caught up), and
// searched without asking Telegram once its first backfill is done. Lives on the event
// loop thread; the store's calls run on store threads of their own (store_thread.hpp): one
// for the writes, one for the searches, so that a search never waits behind a page's write.

#include "async/asio.hpp"
#include "indexing/store.hpp"
#include "indexing/store_thread.hpp"
#include "search/searches.hpp"
#include "signin/state.hpp"
#include "telegram/client.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace indexing {

struct IndexSettings {
  // TGATE_INDEX_PATH, else TGATE_DATA_DIR/index.sqlite; empty: no place for an index.
  std::string path;
  // TGATE_INDEX_CHANNELS: names as the search routes name them.
  std::vector<std::string> channels;
  // How often each channel is caught up from its newest message, as a fallback to the
  // updates (TGATE_INDEX_CATCHUP_S).
  std::chrono::seconds catch_up{60};
  // How long a channel paused by a failure waits before trying again.
  std::chrono::seconds retry{10};
  // How many of each channel's newest posts are read again after a start, for the edits and
  // deletions made while tgate was stopped (TGATE_INDEX_RECHECK; 0: none).
  std::int64_t recheck = 500;
  // TGATE_INDEX_URL: a PostgreSQL database shared by several instances, used instead of
  // the file at `path`; empty: the file.
  std::string url;
  // How long a channel's lease lasts unless renewed (TGATE_INDEX_LEASE_S); renewed every
  // third of it. After its holder stops, another instance takes the channel over within it.
  std::chrono::seconds lease{60};
  // This instance's name in the leases (TGATE_INDEX_HOLDER, else host name and data
  // directory: the same across restarts of one instance).
  std::string holder;
};

// A channel as the store lists it, with its figures when they were read.
struct ListedChannel {
  ChannelRow row;
  ChannelStats stats;
};

class Indexer {
 public:
  // Opens the store (moving a damaged file aside; a shared index's server that cannot be
  // reached yet is waited for). Throws StoreError when it cannot.
  Indexer(asio::any_io_executor executor, IndexSettings settings);
  ~Indexer();
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // Waits for the sign-in to publish the client, then indexes every chosen channel.
  void start(const signin::State& state);

  // The search routes' hook (search::LocalSearch).
  async::awaitable<std::optional<search::LocalAnswer>> search(std::string channel, std::string keyword,
                                                              std::int64_t count, std::int64_t before);
  // GET /api/v1/index.
  async::awaitable<boost::json::object> describe();
  // PUT and DELETE /api/v1/index/channels/{name}: whether it was new / was there.
  async::awaitable<bool> add(std::string name);
  async::awaitable<bool> remove(std::string name);

 private:
  struct Channel;
  // Shared index (PostgreSQL): the lease and the list of channels other instances change.
  bool shared() const { return !settings_.url.empty(); }
  std::chrono::seconds renew_every() const;
  async::awaitable<void> renew(Channel& channel);
  async::awaitable<bool> take_lease(Channel& channel);
  async::awaitable<void> follow_index();
  void add_channels(const std::vector<ListedChannel>& listed);
  async::awaitable<void> wait_for_client(const signin::State& state);
  void run_channel(const std::shared_ptr<Channel>& channel);
  async::awaitable<void> channel_task(std::shared_ptr<Channel> channel);
  async::awaitable<void> resolve(Channel& channel);
  async::awaitable<void> backfill(Channel& channel);
  async::awaitable<void> catch_up(Channel& channel);
  async::awaitable<std::vector<boost::json::object>> history_page(Channel& channel, std::int64_t from);
  async::awaitable<void> put(Channel& channel, std::vector<Post> posts);
  async::awaitable<void> save(Channel& channel);
  async::awaitable<void> count(Channel& channel);
  void note_new(Channel& channel, const std::vector<Post>& posts);
  void set_state(Channel& channel, std::string state, std::string reason = {});
  void on_update(const boost::json::object& update);
  async::awaitable<void> apply_update(boost::json::object update);
  Channel* channel_of_chat(std::int64_t chat_id);
  void publish_metrics(Channel& channel);
  async::awaitable<void> take_in_backlog();
  async::awaitable<void> keep_warm();
  async::awaitable<bool> warm_all();
  async::awaitable<void> warm(std::int64_t key);
  void note_written();

  asio::any_io_executor executor_;
  IndexSettings settings_;
  std::unique_ptr<StoreThread> writer_, reader_;
  std::string where_;           // the store, for logs and GET /api/v1/index (never a password)
  std::string search_failure_;  // the last search's failure, logged once
  std::map<std::string, std::shared_ptr<Channel>> channels_;
  bool listed_ = false;  // the chosen channels are in the store (a shared one may not answer at start)
  std::shared_ptr<telegram::Client> client_;
  std::vector<telegram::Client::Subscription> subscriptions_;
  async::steady_timer backlog_wake_;    // the trigram index's wait; cancelled by each write
  bool written_since_backlog_ = false;  // a write since the trigram index's last call
  async::steady_timer warm_wake_;       // keep_warm's wait; cancelled when the trigram index catches up
  bool caught_up_since_warm_ = false;   // the trigram index caught up since keep_warm last looked
  std::uint64_t warmed_bytes_ = 0;      // the index's size when last read in
};

}  // namespace indexing
