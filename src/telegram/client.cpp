#include "telegram/client.hpp"

#include "async/cancellation.hpp"
#include "metrics/metrics.hpp"
#include "telegram/add_proxy.hpp"
#include "telegram/data_directory.hpp"
#include "telegram/database_disk.hpp"
#include "telegram/error.hpp"
#include "telegram/fields.hpp"
#include "telegram/requests.hpp"
#include "telegram/session_text.hpp"
#include "telegram/td_json.hpp"
#include "util/unique_fd.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace telegram {
namespace {

namespace fs = std::filesystem;

constexpr const char* binlog_name = "td.binlog";
constexpr auto binlog_settle_interval = std::chrono::milliseconds(200);
constexpr int binlog_settle_checks = 15;
constexpr const char* wait_parameters_state = "authorizationStateWaitTdlibParameters";
constexpr const char* closed_state = "authorizationStateClosed";
constexpr auto close_timeout = std::chrono::seconds(10);
constexpr std::string_view lock_refusal = "Can't lock file";
constexpr auto first_outage_warning = std::chrono::seconds(60);
constexpr auto outage_warning_repeat = std::chrono::minutes(10);
// How often a running download's updates look at the free space of TDLib's database.
constexpr auto database_disk_check_interval = std::chrono::milliseconds(250);

// Process-wide: the event loop every answer is posted to, and the live clients by TDLib
// client id. Both are touched only on the event loop thread.
asio::any_io_executor the_loop;
std::unordered_map<int, Client*> clients;

// Files directories in a media directory are named so, and each is locked (flock) by the
// process that uses it, so that the next process can tell those left by a killed one.
constexpr const char* files_directory_prefix = "tgate-files-";

// Process-wide, any thread (exit paths): database and files directories still on disk,
// removed at exit even when no destructor runs, with the descriptor that holds the lock
// of a files directory (-1 for the others).
std::mutex directories_mutex;
std::map<std::string, int> live_directories;

void forget_directory(std::map<std::string, int>::iterator it) {
  std::error_code ignored;
  fs::remove_all(it->first, ignored);
  if (it->second >= 0) ::close(it->second);
  live_directories.erase(it);
}

void remove_directory(const std::string& directory) {
  std::lock_guard lock(directories_mutex);
  if (auto it = live_directories.find(directory); it != live_directories.end()) forget_directory(it);
}

void remove_live_directories() {
  std::lock_guard lock(directories_mutex);
  while (!live_directories.empty()) forget_directory(live_directories.begin());
}

void register_directory(const std::string& directory, int lock_descriptor) {
  static bool cleanup_registered = (std::atexit(remove_live_directories), true);
  (void)cleanup_registered;
  std::lock_guard lock(directories_mutex);
  live_directories.emplace(directory, lock_descriptor);
}

// Database directories under TMPDIR are named so, and each is locked (flock) by the
// process that uses it, like the files directories below.
constexpr const char* database_directory_prefix = "tgate-td-";

// Removes the directories named `prefix`… in `parent` that processes killed before their
// exit left behind (they hold TDLib's keys and partial media): those whose lock nobody
// holds. A live process holds its own.
void remove_abandoned_directories(const std::string& parent, std::string_view prefix, std::string_view where) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(parent, error)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    const util::UniqueFd descriptor(::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!descriptor) continue;
    if (::flock(descriptor.get(), LOCK_EX | LOCK_NB) == 0) {
      spdlog::info("Removing {}, left {} by an earlier process", entry.path().string(), where);
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  }
}

// Makes a private (0700) directory from a mkdtemp pattern and locks it for the life of
// the process; it is removed at exit.
std::string make_locked_directory(std::string pattern) {
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("cannot create the directory " + pattern + ": " + std::strerror(errno));
  const int descriptor = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0 || ::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    if (descriptor >= 0) ::close(descriptor);
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
    throw std::runtime_error("cannot lock the directory " + pattern);
  }
  register_directory(pattern, descriptor);
  return pattern;
}

// A private directory under TMPDIR for one client's database and files.
std::string make_private_directory() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string parent = tmp && *tmp ? tmp : "/tmp";
  static std::once_flag swept;
  std::call_once(swept, [&] { remove_abandoned_directories(parent, database_directory_prefix, "in TMPDIR"); });
  return make_locked_directory(parent + "/" + database_directory_prefix + "XXXXXX");
}

// A private (0700) files directory in the media directory, locked while this process lives.
std::string make_files_directory(const std::string& media_directory) {
  static std::once_flag swept;
  std::call_once(
      swept, [&] { remove_abandoned_directories(media_directory, files_directory_prefix, "in the media directory"); });
  return make_locked_directory(media_directory + "/" + files_directory_prefix + "XXXXXX");
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("TDLib has written no session yet");
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// POSIX calls rather than a stream, so that the failure names its cause (ENOSPC, EROFS).
void write_private_file(const std::string& path, std::string_view content) {
  const auto fail = [&path] { throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno)); };
  util::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!out) fail();
  while (!content.empty()) {
    const ssize_t written = ::write(out.get(), content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) fail();
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (!out.close()) fail();
}

// Each of TDLib's connection states: what the operator reads in the log, and its name in
// /metrics.
struct ConnectionState {
  std::string_view tdlib;
  std::string_view text;
  std::string_view metric;
};
constexpr ConnectionState connection_states[] = {
    {"connectionStateWaitingForNetwork", "waiting for the network", "waiting_for_network"},
    {"connectionStateConnectingToProxy", "connecting to the proxy", "connecting_to_proxy"},
    {"connectionStateConnecting", "connecting", "connecting"},
    {"connectionStateUpdating", "updating", "updating"},
    {"connectionStateReady", "ready", "ready"},
};

const ConnectionState* connection_state_of(std::string_view state) {
  for (const auto& known : connection_states)
    if (known.tdlib == state) return &known;
  return nullptr;
}

constexpr std::string_view no_connection_state = "none";

std::string_view connection_metric(std::string_view state) {
  const auto* known = connection_state_of(state);
  return known ? known->metric : no_connection_state;
}

// Every name connection_metric gives.
const std::vector<std::string_view>& connection_metric_names() {
  static const auto names = [] {
    std::vector<std::string_view> all{no_connection_state};
    for (const auto& known : connection_states) all.push_back(known.metric);
    return all;
  }();
  return names;
}

std::string_view connection_text(std::string_view state) {
  const auto* known = connection_state_of(state);
  return known ? known->text : state;
}

}  // namespace

void remove_client_directories() { remove_live_directories(); }

void start_tdjson(asio::any_io_executor loop) {
  the_loop = loop;
  metrics::telegram_connection_state(no_connection_state, connection_metric_names());
  TdJson::load(tdjson_path(), [](std::vector<json::object> batch) {
    asio::post(the_loop, [batch = std::move(batch)]() mutable {
      for (auto& message : batch) {
        auto id = message.if_contains("@client_id");
        if (!id || !id->is_int64()) continue;
        // Looked up for each: a message may end a client.
        auto it = clients.find(static_cast<int>(id->as_int64()));
        if (it == clients.end()) continue;
        // A handler's failure is its own message's: the rest of the batch is still delivered.
        try {
          it->second->deliver(std::move(message));
        } catch (const std::exception& failure) {
          spdlog::error("Unexpected failure, the service goes on: {}", failure.what());
        }
      }
    });
  });
}

std::shared_ptr<Client> Client::create(const ClientSettings& settings, std::string_view session_text) {
  // A session text that does not decode is the session's fault; anything else that fails
  // here is the disk's.
  if (!session_text.empty()) decode_session_text(session_text);
  try {
    return create_on_disk(settings, session_text);
  } catch (const std::exception& failure) {
    throw LocalError(failure.what());
  }
}

std::shared_ptr<Client> Client::create_on_disk(const ClientSettings& settings, std::string_view session_text) {
  if (!settings.data_directory.empty()) {
    auto directory = prepare_data_directory(settings.data_directory, session_text);
    // Downloads are not kept with the database: they go to a files directory that is
    // removed at exit (TDLib's file database, which the chat-info database brings along,
    // then only remembers files that are gone).
    auto files_directory =
        settings.media_directory.empty() ? make_private_directory() : make_files_directory(settings.media_directory);
    auto client =
        std::shared_ptr<Client>(new Client(the_loop, settings, std::move(directory), std::move(files_directory)));
    client->channel_cache_ = ChannelDirectory(settings.data_directory);
    client->channel_cache_.remember_unknown_for(settings.unknown_name_ttl);
    return client;
  }
  std::string binlog;
  if (!session_text.empty()) binlog = decode_session_text(session_text);
  std::string directory = make_private_directory();
  std::string files_directory = directory + "/files";
  try {
    if (!session_text.empty()) write_private_file(directory + "/" + binlog_name, binlog);
    if (!settings.media_directory.empty()) files_directory = make_files_directory(settings.media_directory);
  } catch (...) {
    remove_directory(directory);
    throw;
  }
  return std::shared_ptr<Client>(new Client(the_loop, settings, std::move(directory), std::move(files_directory)));
}

Client::Client(asio::any_io_executor loop, ClientSettings settings, std::string directory, std::string files_directory)
    : loop_(loop),
      settings_(std::move(settings)),
      directory_(std::move(directory)),
      files_directory_(std::move(files_directory)),
      database_registration_(directory_),
      // A files directory TDLib has not made yet is the one inside the database directory.
      downloads_on_database_disk_(
          same_filesystem(fs::exists(files_directory_) ? files_directory_ : directory_, directory_)),
      id_(TdJson::instance().create_client_id()),
      authorization_changed_(loop),
      outage_timer_(loop),
      chat_list_done_(loop) {
  channel_cache_.remember_unknown_for(settings_.unknown_name_ttl);
  clients[id_] = this;
}

Client::~Client() {
  clients.erase(id_);
  outage_timer_.cancel();
  // TDLib flushes and stops the client; its answers find no client any more.
  TdJson::instance().send(id_, requests::close());
  // A data directory stays for the next run; downloaded files never do.
  if (settings_.data_directory.empty()) remove_directory(directory_);
  remove_directory(files_directory_);
}

async::awaitable<json::object> Client::send(json::object request, Wait wait) {
  const std::uint64_t extra = next_extra_++;
  const std::string type = type_of(request);
  if (type == "downloadFile" && guard_database_disk())
    throw LocalError(fmt::format(
        "no download into {} while the filesystem of TDLib's database has less than {} MiB free (TDLib stops the "
        "process when it cannot write its database)",
        files_directory_, database_floor_bytes >> 20));
  metrics::tdlib_request(type);
  request["@extra"] = extra;
  // The waiter resumes inside deliver() itself, before any later answer or update is
  // handled: those may depend on what it does with this answer.
  json::object answer =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, json::object)>(
          [&](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            Pending pending;
            pending.type = type;
            if (type == "downloadFile") pending.file_id = integer_field(request, "file_id");
            pending.resume = [shared, slot](std::exception_ptr failure, json::object result) mutable {
              if (slot.is_connected()) slot.clear();
              auto executor = asio::get_associated_executor(*shared);
              asio::dispatch(executor, [shared, failure, result = std::move(result)]() mutable {
                (*shared)(failure, std::move(result));
              });
            };
            if (wait == Wait::bounded) pending.deadline = give_up_after_timeout(extra, type);
            give_up_when_cancelled(slot, extra);
            pending_.emplace(extra, std::move(pending));
            TdJson::instance().send(id_, request);
          },
          asio::use_awaitable);
  if (type_of(answer) == "error") throw_td_error(answer, type);
  co_return answer;
}

// A request a handler waits for is given up once the request timeout has passed.
std::shared_ptr<asio::steady_timer> Client::give_up_after_timeout(std::uint64_t extra, const std::string& type) {
  auto deadline = std::make_shared<asio::steady_timer>(loop_, settings_.request_timeout);
  deadline->async_wait([this, extra, type](const boost::system::error_code& error) {
    if (error) return;
    metrics::tdlib_error(type, "timeout");
    give_up(extra, std::make_exception_ptr(TelegramTimeout(fmt::format("Telegram did not answer {} within {} s", type,
                                                                       settings_.request_timeout.count()))));
  });
  return deadline;
}

// A waiter that is cancelled (its client went away) gives the request up, once the
// cancellation has been signalled (resuming clears the slot that signals it).
void Client::give_up_when_cancelled(asio::cancellation_slot slot, std::uint64_t extra) {
  if (!slot.is_connected()) return;
  slot.assign([this, extra](asio::cancellation_type) {
    asio::post(loop_, [this, extra] {
      give_up(extra, std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
    });
  });
}

void Client::throw_td_error(const json::object& answer, const std::string& type) {
  const auto message = text_field(answer, "message");
  TdError error(static_cast<int>(integer_field(answer, "code")), message.empty() ? "unknown TDLib error" : message);
  metrics::tdlib_error(type, kind_name(error.kind));
  throw error;
}

void Client::give_up(std::uint64_t extra, std::exception_ptr failure) {
  auto it = pending_.find(extra);
  if (it == pending_.end()) return;
  auto pending = std::move(it->second);
  pending_.erase(it);
  if (pending.deadline) pending.deadline->cancel();
  // TDLib would go on downloading for nobody.
  if (pending.type == "downloadFile")
    TdJson::instance().send(id_, requests::cancel_download(static_cast<std::int32_t>(pending.file_id)));
  pending.resume(failure, {});
}

void Client::deliver(json::object message) {
  if (auto* extra = message.if_contains("@extra")) {
    boost::system::error_code error;
    const auto key = extra->to_number<std::uint64_t>(error);
    auto it = error ? pending_.end() : pending_.find(key);
    if (it != pending_.end()) {
      auto pending = std::move(it->second);
      pending_.erase(it);
      if (pending.deadline) pending.deadline->cancel();
      pending.resume(nullptr, std::move(message));
    }
    return;
  }
  const std::string type_name = type_of(message);
  if (type_name.empty()) return;
  if (type_name == "updateAuthorizationState") {
    if (auto* state = object_field(message, "authorization_state")) authorization_state_ = *state;
    ++authorization_generation_;
    authorization_changed_.notify();
  } else if (type_name == "updateFile") {
    count_downloaded(message);
    follow_download(message);
  }
  if (type_name == "updateConnectionState") {
    const auto* state = object_field(message, "state");
    connection_state_ = state ? type_of(*state) : std::string();
    spdlog::info("Telegram connection: {}", connection_text(connection_state_));
    metrics::telegram_connection_state(connection_metric(connection_state_), connection_metric_names());
    follow_outage();
  }
  // A handler may end subscriptions (its own or others'): walk the ids, and call each
  // handler only while it is still subscribed.
  std::vector<std::uint64_t> ids;
  auto [first, last] = subscriptions_.equal_range(type_name);
  for (auto it = first; it != last; ++it) ids.push_back(it->second.first);
  for (const auto id : ids) {
    auto [from, to] = subscriptions_.equal_range(type_name);
    const auto it = std::find_if(from, to, [id](const auto& entry) { return entry.second.first == id; });
    if (it == to) continue;
    auto handler = it->second.second;  // a copy: the handler may unsubscribe itself
    handler(message);
  }
}

// An outage is the time the connection is not ready: a WARNING once it has lasted a
// minute (again every ten minutes while it lasts), an INFO with its length when it ends.
void Client::follow_outage() {
  const bool ready = connection_state_ == "connectionStateReady";
  if (ready) {
    if (outage_started_) {
      const std::chrono::duration<double> lasted = std::chrono::steady_clock::now() - *outage_started_;
      if (outage_warned_) spdlog::info("Telegram connection is ready again after {:.0f} s", lasted.count());
      outage_started_.reset();
      outage_warned_ = false;
      outage_timer_.cancel();
    }
    return;
  }
  if (outage_started_) return;
  outage_started_ = std::chrono::steady_clock::now();
  warn_outage_after(first_outage_warning);
}

void Client::warn_outage_after(std::chrono::steady_clock::duration wait) {
  outage_timer_.expires_after(wait);
  outage_timer_.async_wait([this](const boost::system::error_code& error) {
    // Cancelled: the connection is back, or the client is gone (then `this` is too).
    if (error || !outage_started_) return;
    const std::chrono::duration<double> lasted = std::chrono::steady_clock::now() - *outage_started_;
    spdlog::warn("Telegram has not been reachable for {:.0f} s (connection: {}){}", lasted.count(),
                 connection_text(connection_state_),
                 settings_.proxy ? " through the proxy " + settings_.proxy->host : std::string());
    outage_warned_ = true;
    warn_outage_after(outage_warning_repeat);
  });
}

void Client::count_downloaded(const json::object& update) {
  const auto* file = object_field(update, "file");
  const auto* local = file ? object_field(*file, "local") : nullptr;
  if (!local) return;
  const auto id = static_cast<std::int32_t>(integer_field(*file, "id"));
  const auto now = integer_field(*local, "downloaded_size");
  auto& before = downloaded_sizes_[id];
  // A deleted copy starts again from nothing.
  if (now > before) metrics::telegram_bytes_downloaded(static_cast<std::uint64_t>(now - before));
  before = now;
}

// Each part TDLib writes may bring the database's filesystem below its floor: then every
// download into it is cancelled, before TDLib's own next write meets a full disk.
void Client::follow_download(const json::object& update) {
  if (!downloads_on_database_disk_) return;
  const auto* file = object_field(update, "file");
  const auto* local = file ? object_field(*file, "local") : nullptr;
  if (!local) return;
  const auto id = static_cast<std::int32_t>(integer_field(*file, "id"));
  const auto* active = local->if_contains("is_downloading_active");
  if (active && active->is_bool() && active->as_bool())
    active_downloads_.insert(id);
  else
    active_downloads_.erase(id);
  if (active_downloads_.empty()) return;
  // TDLib writes at most a few MiB in this time, well within the floor kept free.
  const auto now = std::chrono::steady_clock::now();
  if (now - database_disk_checked_ < database_disk_check_interval) return;
  database_disk_checked_ = now;
  if (!guard_database_disk()) return;
  for (const auto file_id : active_downloads_) TdJson::instance().send(id_, requests::cancel_download(file_id));
  active_downloads_.clear();
}

// Whether the database's filesystem, when downloads go there, is below its floor; says so
// in the log when that changes.
bool Client::guard_database_disk() {
  if (!downloads_on_database_disk_) return false;
  const auto available = available_bytes(directory_);
  const bool low = available && *available < database_floor_bytes;
  if (low != database_disk_low_) {
    if (low)
      spdlog::warn(
          "The filesystem of TDLib's database {} has {} MiB free, less than the {} MiB tgate keeps for TDLib's own "
          "writes (TDLib stops the process when it cannot write its database): downloads into {} are cancelled and "
          "refused until there is room (set TGATE_MEDIA_DIR to a directory on another filesystem)",
          directory_, *available >> 20, database_floor_bytes >> 20, files_directory_);
    else
      spdlog::info("The filesystem of TDLib's database {} has room again: downloads go on", directory_);
  }
  database_disk_low_ = low;
  return low;
}

Client::Subscription Client::subscribe(std::string type, UpdateHandler handler) {
  const auto id = next_subscription_++;
  subscriptions_.emplace(std::move(type), std::make_pair(id, std::move(handler)));
  return Subscription(*this, id);
}

void Client::unsubscribe(std::uint64_t id) {
  for (auto it = subscriptions_.begin(); it != subscriptions_.end(); ++it)
    if (it->second.first == id) {
      subscriptions_.erase(it);
      return;
    }
}

std::string Client::authorization_state_type() const { return type_of(authorization_state_); }

std::string_view Client::connection_state_name() const { return connection_metric(connection_state_); }

async::awaitable<bool> Client::wait_authorization_change(std::chrono::steady_clock::time_point deadline) {
  co_return co_await authorization_changed_.wait_until(deadline);
}

async::awaitable<void> Client::connect() {
  if (connected_) co_return;
  // A data directory keeps what TDLib learns about chats for the next run.
  json::object parameters =
      requests::set_tdlib_parameters({directory_, files_directory(), settings_.credentials.api_id,
                                      settings_.credentials.api_hash, !settings_.data_directory.empty()});
  if (settings_.proxy) {
    // The proxy request follows the parameters at once, before TDLib opens a connection.
    using namespace asio::experimental::awaitable_operators;
    auto add_proxy = co_await prepare_proxy(*settings_.proxy);
    co_await (send_parameters(std::move(parameters)) && send(std::move(add_proxy), Wait::unbounded));
  } else {
    co_await send_parameters(std::move(parameters));
  }
  while (authorization_state_type().empty() || authorization_state_type() == wait_parameters_state)
    co_await wait_authorization_change(std::chrono::steady_clock::time_point::max());
  connected_ = true;
}

// TDLib refuses its parameters when it cannot make or open its database (and for a bad
// api_id, which the settings check rules out): a local failure, never the session's. A
// database another TDLib client still holds is refused with a lock error
// (FileFd::lock: "Can't lock file …, because it is already in use …"), which is no fault of
// the disk's.
async::awaitable<void> Client::send_parameters(json::object parameters) {
  try {
    co_await send(std::move(parameters), Wait::unbounded);
  } catch (const TdError& refused) {
    if (std::string_view(refused.what()).find(lock_refusal) != std::string_view::npos)
      throw DatabaseLocked("TDLib's database in " + directory_ + " is held by another TDLib client: " + refused.what());
    throw LocalError("TDLib cannot use its database in " + directory_ + ": " + refused.what());
  }
}

namespace {

json::object signed_in_user(json::object user) {
  if (type_of(user) != "user") throw std::runtime_error("the session has no signed-in account");
  return user;
}

}  // namespace

async::awaitable<json::object> Client::get_me(Wait wait) {
  if (wait == Wait::unbounded) co_return signed_in_user(co_await send(requests::get_me(), wait));
  // Join the ask under way; when its asker was cancelled before the answer, ask anew.
  for (auto ask = me_asked_; ask; ask = me_asked_) {
    for (;;) {
      if (ask->done) break;
      co_await ask->settled.wait();
    }
    if (ask->failure) std::rethrow_exception(ask->failure);
    if (ask->user) co_return signed_in_user(*ask->user);
  }
  auto ask = std::make_shared<MeAsk>(loop_);
  me_asked_ = ask;
  // However this ends (an answer, a failure, this asker's cancellation), the waiters wake.
  struct Settle {
    Client& client;
    std::shared_ptr<MeAsk> ask;
    ~Settle() {
      if (client.me_asked_ == ask) client.me_asked_.reset();
      ask->done = true;
      ask->settled.notify();
    }
  } const settle{*this, ask};
  try {
    ask->user = co_await send(requests::get_me(), wait);
  } catch (const boost::system::system_error& error) {
    if (!async::is_cancellation(error)) ask->failure = std::current_exception();
    throw;
  } catch (const std::exception&) {
    ask->failure = std::current_exception();
    throw;
  }
  co_return signed_in_user(*ask->user);
}

async::awaitable<void> Client::close() {
  // Not awaited: a client that is already closed may never answer.
  TdJson::instance().send(id_, requests::close());
  auto deadline = std::chrono::steady_clock::now() + close_timeout;
  while (authorization_state_type() != closed_state) {
    if (co_await wait_authorization_change(deadline)) continue;
    // A temporary database directory is never used again. The data directory's is, by the
    // next client, and TDLib holds its lock on td.binlog until it has closed: a client
    // opened on it before then is refused after TDLib's own 10 s of retries.
    if (settings_.data_directory.empty()) co_return;
    spdlog::warn("TDLib has not closed its client of {} after {} s; waiting for it before the directory is used again",
                 directory_, close_timeout.count());
    deadline = std::chrono::steady_clock::time_point::max();
  }
}

void Client::set_chat_list_loading(bool loading) {
  chat_list_loading_ = loading;
  if (!loading) chat_list_done_.notify();
}

async::awaitable<void> Client::wait_chat_list() {
  // Bounded like a request: during an outage the list may load for a long time, and the
  // caller goes on without it.
  const auto give_up = std::chrono::steady_clock::now() + settings_.request_timeout;
  while (chat_list_loading_)
    if (!co_await chat_list_done_.wait_until(give_up)) co_return;
}

async::awaitable<std::string> Client::save_session() {
  // TDLib appends to td.binlog from its own threads and flushes lazily: wait until the
  // file has stopped changing before taking it.
  const std::string path = directory_ + "/" + binlog_name;
  std::string content = read_file(path);
  for (int check = 0; check < binlog_settle_checks; ++check) {
    async::steady_timer pause(loop_, binlog_settle_interval);
    co_await pause.async_wait();
    std::string again = read_file(path);
    if (again == content) break;
    content = std::move(again);
  }
  auto text = encode_session_text(content);
  if (!settings_.data_directory.empty()) record_session(settings_.data_directory, text);
  co_return text;
}

}  // namespace telegram
