#pragma once
// The stand-in Telegram component: a libtdjson look-alike that answers TDLib's JSON
// requests from a world file instead of Telegram's servers. Requests are handled one at
// a time on the stand-in's own worker thread, so handlers need no locks.

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace standin {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// One TDLib client as the stand-in sees it.
struct ClientState {
  int id = 0;
  bool started = false;  // TDLib announces the first state with the first request
  std::string database_directory;
  std::string files_directory;
  bool database_open = false;  // td.binlog is locked for this client until it closes
  std::string authorization_state = "authorizationStateWaitTdlibParameters";
  json::object authorization_details;     // extra fields of the current state object
  const json::object* account = nullptr;  // the world's account being signed in / signed in
  // Telegram has ended the session whose key this client uses: the next request that
  // reaches Telegram (or the first server reply after start) makes TDLib lose its
  // authorization (lose_authorization), after which session_lost is set.
  bool session_revoked = false;
  bool session_lost = false;
  int qr_links_issued = 0;
  std::uint64_t qr_generation = 0;  // invalidates timers of an earlier QR sign-in
  bool closed = false;
  // Chats this client knows (resolved, loaded with loadChats, or from its database);
  // TDLib answers requests naming any other chat id with "Chat not found".
  std::set<std::int64_t> known_chats;
  bool chat_info_database = false;        // channels it learns are kept in its database directory
  std::size_t joined_chats_loaded = 0;    // loadChats pages through the channels the account joined
  std::size_t archived_chats_loaded = 0;  // and, in the Archive, those it archived
  // What TDLib keeps in memory once Telegram has told it (messages are never unloaded with
  // the message database off): asking again is answered without Telegram.
  std::set<std::string> resolved_usernames;                        // cleaned as TDLib cleans them
  std::set<std::pair<std::int64_t, std::int64_t>> known_messages;  // chat id, TDLib message id
  bool me_known = false;
  // Requests not answered yet, by their @extra (serialized): when the session ends they
  // fail, as TDLib fails every pending request when it closes. Kept by reply(), which
  // every handler calls.
  mutable std::map<std::string, json::object> unanswered;
  bool session_end_scheduled = false;
  // getChatHistory: chats whose history TDLib has begun to load from the server (the first
  // page from the newest message holds only what TDLib had: the last message).
  std::set<std::int64_t> history_loaded;
  std::set<std::int64_t> opened_chats;  // openChat
  bool timeline_started = false;
};

// The world file (TGATE_STANDIN_WORLD), parsed once; empty when it could not be read.
const json::object& world();
// A millisecond knob of the world ("latency_ms", ...), 0 when absent.
std::int64_t world_ms(std::string_view key);
// The world's latency_ms: how long each request that reaches Telegram takes.
std::chrono::milliseconds telegram_latency();

// Sends an update or answer to td_receive, tagged with the client's id.
void emit(const ClientState& client, json::object message);
// Answers a request (copies its @extra).
void reply(const ClientState& client, const json::object& request, json::object result);
void reply_ok(const ClientState& client, const json::object& request);
void reply_error(const ClientState& client, const json::object& request, int code, std::string_view message);

// Runs `task` on the worker thread after `delay`, unless the client is gone by then.
void later(int client_id, std::chrono::milliseconds delay, std::function<void(ClientState&)> task);

// Logs through the callback TDLib users install (td_set_log_message_callback).
void log(int verbosity, std::string_view message);

// Request handlers by @type; each file registers its own at load time.
using Handler = std::function<void(ClientState&, const json::object& request)>;
struct Registrar {
  Registrar(std::initializer_list<std::pair<const char*, Handler>> handlers);
};

// Moves the client to a new authorization state and sends updateAuthorizationState.
// Reaching authorizationStateReady starts the world's session_ends_after_ms clock.
void set_authorization_state(ClientState& client, std::string state, json::object details = {});

// Starts the world's timeline (history.cpp) for a client that has just signed in.
void start_timeline(ClientState& client);

// TDLib has met the server's 401 for an ended session: it logs out and closes the client,
// answering every request 401 "Unauthorized" from then on.
void lose_authorization(ClientState& client);

// Whether another client of this process that has not closed has the client's database
// directory open (TDLib's in-process lock on td.binlog), and that td.binlog's real path.
bool database_in_use(const ClientState& client);
std::string binlog_path(const ClientState& client);

// A user name as TDLib looks it up: one leading "@" dropped, ASCII letters in lower case.
std::string username_key(std::string_view username);

// Helpers for reading request and world fields.
std::string text_of(const json::object& object, std::string_view key);
std::int64_t int_of(const json::object& object, std::string_view key, std::int64_t fallback = 0);

}  // namespace standin
