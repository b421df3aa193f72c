#pragma once

#include "async/asio.hpp"
#include "async/signal.hpp"
#include "telegram/channel_directory.hpp"
#include "telegram/database_disk.hpp"
#include "telegram/error.hpp"
#include "telegram/proxy_setting.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace telegram {

namespace json = boost::json;

// Loads libtdjson (TDJSON_PATH or the pinned copy) and delivers its answers and updates
// to the clients on this executor, the event loop. Call once before creating clients.
void start_tdjson(asio::any_io_executor loop);

// Removes the database directories of all clients; for the process's last moments.
void remove_client_directories();

// The Telegram application the account signs in on behalf of.
struct Credentials {
  std::int64_t api_id;
  std::string api_hash;
};

struct ClientSettings {
  Credentials credentials;
  std::optional<Proxy> proxy;
  // The directory (TGATE_MEDIA_DIR) in which the client's files directory is made; empty:
  // a temporary one.
  std::string media_directory;
  // TGATE_DATA_DIR (see data_directory.hpp); empty: a temporary database directory.
  std::string data_directory;
  // How long a bounded request waits for its answer (TGATE_TELEGRAM_TIMEOUT).
  std::chrono::seconds request_timeout{90};
  // How long a channel name that led to no channel is answered so without asking
  // Telegram again (TGATE_UNKNOWN_NAME_S; 0: not at all).
  std::chrono::seconds unknown_name_ttl{300};
};

// TDLib refuses to open a database that another of its clients still holds (its lock on
// td.binlog): a failure on this machine, but no fault of the disk's.
struct DatabaseLocked : LocalError {
  using LocalError::LocalError;
};

// Whether a request's wait for its answer is bounded by the request timeout. The requests
// of HTTP handlers are; the sign-in and background work wait as long as Telegram takes
// (an outage at start must not look like a session that no longer works).
enum class Wait { bounded, unbounded };

// One TDLib client with its private database directory: a temporary one (mode 0700,
// removed when the client ends or the process exits), or the one kept in the data
// directory; and its files directory for downloads, never kept (inside the temporary
// database directory, or a private directory of its own). Lives on the event loop thread;
// every operation is a coroutine resumed by the receiver thread's answer.
class Client {
 public:
  // Writes the session text (if any) into a fresh database directory, or reuses the data
  // directory's database when it belongs to this session text. Throws InvalidSession when
  // the text does not decode, LocalError when the directories cannot be made or written.
  static std::shared_ptr<Client> create(const ClientSettings& settings, std::string_view session_text);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and waits for its answer; an error answer throws TdError, no
  // answer within the request timeout (when bounded) TelegramTimeout. The wait can be
  // cancelled (a client that went away): the answer is dropped when it comes, and a
  // download the request started is cancelled.
  async::awaitable<json::object> send(json::object request, Wait wait = Wait::bounded);
  std::chrono::seconds request_timeout() const { return settings_.request_timeout; }

  // Hands TDLib its parameters and the proxy, and waits until TDLib knows whether the
  // session is signed in. Does nothing when already done. Throws LocalError when TDLib
  // cannot open its database.
  async::awaitable<void> connect();

  // The signed-in account ("user" object); throws when the session is not signed in.
  // Bounded like every request of a handler; the sign-in itself may wait for as long as
  // Telegram takes. Bounded asks made while one is under way share its answer, so a burst
  // of GET /login costs one getMe.
  async::awaitable<json::object> get_me(Wait wait = Wait::bounded);

  // Asks TDLib to close the client and waits until it has, so that its database directory
  // is free for another client: as long as TDLib takes for a data directory's database,
  // which the next client reuses, at most 10 s for a temporary one.
  async::awaitable<void> close();

  // The latest updateConnectionState: connectionStateReady and the like; empty before the
  // first.
  const std::string& connection_state() const { return connection_state_; }
  // The same as /metrics names it: "ready", "connecting", ...; "none" before the first.
  std::string_view connection_state_name() const;
  const std::optional<Proxy>& proxy() const { return settings_.proxy; }
  asio::any_io_executor executor() const { return loop_; }

  // Whether the account's chat list is being loaded in the background (load_chat_list in
  // chats.hpp); wait_chat_list returns when it is not, or after the request timeout.
  void set_chat_list_loading(bool loading);
  async::awaitable<void> wait_chat_list();

  // The channel names this account has resolved (resolve_channel in chats.hpp keeps it).
  ChannelDirectory& channel_cache() { return channel_cache_; }

  // The latest authorizationState* object and its @type.
  const json::object& authorization_state() const { return authorization_state_; }
  std::string authorization_state_type() const;
  // Counts authorization state updates, so a caller can tell whether one came.
  std::uint64_t authorization_generation() const { return authorization_generation_; }
  // Waits for the next authorization state; false when the deadline passed first.
  async::awaitable<bool> wait_authorization_change(std::chrono::steady_clock::time_point deadline);

  // The session text of the current database (see session_text.hpp), once TDLib has
  // finished writing it; a data directory records that its database belongs to it.
  async::awaitable<std::string> save_session();
  const std::string& database_directory() const { return directory_; }
  const std::string& files_directory() const { return files_directory_; }

  // Calls `handler` on the event loop for every update of that @type while the returned
  // subscription lives (or, once kept, as long as the client does).
  using UpdateHandler = std::function<void(const json::object&)>;
  class Subscription;
  [[nodiscard]] Subscription subscribe(std::string type, UpdateHandler handler);

  // Called by the receiver's dispatch on the event loop.
  void deliver(json::object message);

 private:
  void unsubscribe(std::uint64_t id);
  static std::shared_ptr<Client> create_on_disk(const ClientSettings& settings, std::string_view session_text);
  async::awaitable<void> send_parameters(json::object parameters);
  void count_downloaded(const json::object& update);
  void follow_download(const json::object& update);
  bool guard_database_disk();
  void follow_outage();
  void warn_outage_after(std::chrono::steady_clock::duration wait);
  Client(asio::any_io_executor loop, ClientSettings settings, std::string directory, std::string files_directory);

  asio::any_io_executor loop_;
  ClientSettings settings_;
  std::string directory_;
  std::string files_directory_;
  // Downloads go to the filesystem of TDLib's database (no TGATE_MEDIA_DIR, or one on the
  // same filesystem): tgate keeps a floor of free space there (database_disk.hpp).
  DatabaseRegistration database_registration_;
  bool downloads_on_database_disk_;
  bool database_disk_low_ = false;
  // When follow_download last measured the database's free space (once per part would be
  // one statvfs per 64 KiB).
  std::chrono::steady_clock::time_point database_disk_checked_{};
  std::set<std::int32_t> active_downloads_;
  int id_;
  bool connected_ = false;
  std::uint64_t next_extra_ = 1;
  // A request waiting for its answer: how to resume its waiter (with the answer or a
  // failure), the timer of its deadline, and what to undo when it is given up.
  struct Pending {
    std::function<void(std::exception_ptr, json::object)> resume;
    std::shared_ptr<asio::steady_timer> deadline;
    std::string type;
    std::int64_t file_id = 0;
  };
  // Gives up a request still waiting: its waiter resumes with `failure`, its answer is
  // dropped when it comes, and a download it started is cancelled.
  void give_up(std::uint64_t extra, std::exception_ptr failure);
  std::shared_ptr<asio::steady_timer> give_up_after_timeout(std::uint64_t extra, const std::string& type);
  void give_up_when_cancelled(asio::cancellation_slot slot, std::uint64_t extra);
  // Throws TDLib's "error" answer to a request of `type` as a TdError, counted.
  [[noreturn]] static void throw_td_error(const json::object& answer, const std::string& type);
  std::map<std::uint64_t, Pending> pending_;
  json::object authorization_state_;
  std::uint64_t authorization_generation_ = 0;
  async::Signal authorization_changed_;
  // The bounded getMe under way, which later askers wait for instead of sending their own.
  struct MeAsk {
    explicit MeAsk(asio::any_io_executor executor) : settled(std::move(executor)) {}
    async::Signal settled;
    bool done = false;
    std::optional<json::object> user;  // neither user nor failure: its asker was cancelled
    std::exception_ptr failure;
  };
  std::shared_ptr<MeAsk> me_asked_;
  std::uint64_t next_subscription_ = 1;
  // downloaded_size of each file at its last updateFile, for counting downloaded bytes.
  std::unordered_map<std::int32_t, std::int64_t> downloaded_sizes_;
  std::multimap<std::string, std::pair<std::uint64_t, UpdateHandler>, std::less<>> subscriptions_;
  std::string connection_state_;
  std::optional<std::chrono::steady_clock::time_point> outage_started_;
  bool outage_warned_ = false;
  asio::steady_timer outage_timer_;
  bool chat_list_loading_ = false;
  async::Signal chat_list_done_;
  ChannelDirectory channel_cache_;
};

// An update handler's registration: undone when it goes, so that no handler outlives
// the state it captures, whatever way its owner leaves.
class Client::Subscription {
 public:
  Subscription(Client& client, std::uint64_t id) : client_(&client), id_(id) {}
  Subscription(Subscription&& other) noexcept : client_(std::exchange(other.client_, nullptr)), id_(other.id_) {}
  Subscription& operator=(Subscription&&) = delete;
  ~Subscription() {
    if (client_) client_->unsubscribe(id_);
  }
  // The handler stays for the client's whole life.
  void keep() && { client_ = nullptr; }

 private:
  Client* client_;
  std::uint64_t id_;
};

}  // namespace telegram
