// The C interface of libtdjson, the worker thread and the message queues.
#include "schema.hpp"
#include "standin.hpp"

#include <pthread.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <queue>
#include <sstream>
#include <thread>
#include <unordered_map>

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace standin {
namespace {

// Everything the worker thread and td_receive touch is held for ever: they may still run
// while a process that loaded the stand-in destroys its static objects at exit.

// Answers and updates waiting for td_receive.
std::mutex& out_mutex = *new std::mutex;
std::condition_variable& out_ready = *new std::condition_variable;
std::deque<std::string>& out_queue = *new std::deque<std::string>;

// Work for the worker thread, ordered by due time.
struct Task {
  Clock::time_point due;
  std::uint64_t sequence;
  int client_id;
  std::function<void(ClientState&)> run;
  bool operator>(const Task& other) const { return due != other.due ? due > other.due : sequence > other.sequence; }
};
std::mutex& work_mutex = *new std::mutex;
std::condition_variable& work_ready = *new std::condition_variable;
auto& work = *new std::priority_queue<Task, std::vector<Task>, std::greater<>>;
std::uint64_t next_sequence = 0;

// Touched only by the worker thread.
auto& clients = *new std::unordered_map<int, std::unique_ptr<ClientState>>;
std::unordered_map<std::string, Handler>& handlers() {
  static auto& table = *new std::unordered_map<std::string, Handler>;
  return table;
}

std::mutex id_mutex;
int next_client_id = 1;

// What reaches the log callback: nothing above the level it was installed with, nor above
// the level set with setLogVerbosityLevel (TDLib starts at 5).
std::atomic<void (*)(int, const char*)> log_callback = nullptr;
std::atomic<int> callback_verbosity = 0;
std::atomic<int> log_verbosity = 5;

// Nesting the stand-in reads, in requests and worlds: far deeper than anything TDLib
// sends, so that a world can hold the deeply nested messages a test needs.
constexpr std::size_t max_json_depth = 10000;

// TDLib's JSON reader takes any bytes in strings; requests check UTF-8 themselves.
json::value parse_request(std::string_view text, boost::system::error_code& error) {
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = max_json_depth;
  return json::parse(text, error, {}, options);
}

json::object load_world() {
  const char* path = std::getenv("TGATE_STANDIN_WORLD");
  if (!path || !*path) {
    log(1, "stand-in: TGATE_STANDIN_WORLD is not set; the world is empty");
    return {};
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code error;
  json::parse_options options;
  options.max_depth = max_json_depth;
  auto value = json::parse(text.str(), error, {}, options);
  if (!in || error || !value.is_object()) {
    log(1, std::string("stand-in: cannot read the world file ") + path);
    return {};
  }
  return value.as_object();
}

void schedule(Task task) {
  {
    std::lock_guard lock(work_mutex);
    task.sequence = next_sequence++;
    work.push(std::move(task));
  }
  work_ready.notify_one();
}

struct InjectedFailure {
  int code;
  std::string message;
};

// "fail_requests": {"searchPublicChat": {"code": 500, "message": "...", "after": 1, "times": 2}}
// makes requests of that type fail: after the first `after` of them (0 when absent), the
// next `times` (all of them without `times`). Counted for the whole process, each attempt
// of a request that TDLib sends again counting once; only the worker thread touches the
// counts.
std::optional<InjectedFailure> injected_failure(const std::string& type) {
  auto* rules = world().if_contains("fail_requests");
  if (!rules || !rules->is_object()) return std::nullopt;
  auto* rule = rules->as_object().if_contains(type);
  if (!rule || !rule->is_object()) return std::nullopt;
  static auto& seen = *new std::map<std::string, std::int64_t>;
  const auto attempt = seen[type]++;
  const auto after = int_of(rule->as_object(), "after", 0);
  const auto times = int_of(rule->as_object(), "times", -1);
  if (attempt < after || (times >= 0 && attempt >= after + times)) return std::nullopt;
  std::string message = text_of(rule->as_object(), "message");
  return InjectedFailure{static_cast<int>(int_of(rule->as_object(), "code", 500)),
                         message.empty() ? "Injected failure" : message};
}

// Whether TDLib sends a request that met this error of Telegram's again after a while
// (NetQueryDispatcher::dispatch hands it to NetQueryDelayer): a server error (500, other
// than TDLib's own "Request aborted") or a transport error (a negative code).
bool retried_by_tdlib(const InjectedFailure& failure) {
  return failure.code < 0 || (failure.code == 500 && failure.message != "Request aborted");
}

// "flood_wait": {"searchPublicChat": {"after": 3, "seconds": 5}}: Telegram's flood control.
// The first `after` requests of that type are answered; the next one starts a wait of
// `seconds`, during which Telegram refuses every request of that type with FLOOD_WAIT_N
// (N: the seconds left, rounded up); after the wait, `after` more are answered, and so on.
// Counted for the whole process; only the worker thread touches it. What TDLib makes of a
// refusal is handle_request's.
std::optional<std::int64_t> flood_wait(const std::string& type) {
  auto* rules = world().if_contains("flood_wait");
  if (!rules || !rules->is_object()) return std::nullopt;
  auto* rule = rules->as_object().if_contains(type);
  if (!rule || !rule->is_object()) return std::nullopt;
  struct Flood {
    std::int64_t answered = 0;
    std::optional<Clock::time_point> until;
  };
  static auto& floods = *new std::map<std::string, Flood>;
  auto& flood = floods[type];
  const auto now = Clock::now();
  if (flood.until && now >= *flood.until) flood = {};
  if (!flood.until && flood.answered < int_of(rule->as_object(), "after", 0)) {
    ++flood.answered;
    return std::nullopt;
  }
  if (!flood.until) flood.until = now + std::chrono::seconds(int_of(rule->as_object(), "seconds", 1));
  const std::chrono::duration<double> left = *flood.until - now;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(left.count())));
}

// "slow_requests": {"getMessage": 2000} delays answers of that type by that many ms (on
// top of latency_ms where that applies); other requests are answered meanwhile.
std::chrono::milliseconds extra_latency(const json::object& request) {
  auto* slow = world().if_contains("slow_requests");
  if (!slow || !slow->is_object()) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(int_of(slow->as_object(), text_of(request, "@type"), 0));
}

// Whether real TDLib needs Telegram to answer this request. Everything else (parameters,
// proxies, links, file state, cancelling and deleting downloads, what it already knows,
// getChat of any chat: a user account's TDLib never asks Telegram for a chat it does not
// know, MessagesManager::load_dialog answers "Chat not found") TDLib answers at once.
// downloadFile itself is answered at once too: the download's parts take the latency
// (files.cpp).
bool reaches_telegram(const ClientState& client, const json::object& request) {
  static const std::set<std::string, std::less<>> always{"setAuthenticationPhoneNumber",
                                                         "setAuthenticationEmailAddress",
                                                         "checkAuthenticationEmailCode",
                                                         "checkAuthenticationCode",
                                                         "registerUser",
                                                         "checkAuthenticationPassword",
                                                         "requestQrCodeAuthentication",
                                                         "searchChatMessages",
                                                         "getChatHistory"};
  const std::string type = text_of(request, "@type");
  if (always.contains(type)) return true;
  if (type == "searchPublicChat")
    return !client.resolved_usernames.contains(username_key(text_of(request, "username")));
  if (type == "getMessage")
    return !client.known_messages.contains({int_of(request, "chat_id"), int_of(request, "message_id")});
  if (type == "getMe") return !client.me_known;
  return false;
}

constexpr std::string_view parse_failure = "Failed to parse JSON object as TDLib request: ";

// NetQueryDelayer: TDLib waits out Telegram's flood waits and server errors itself and
// sends the request again, as long as one request's waits add up to at most this; the wait
// that would take it further fails the request with 429 "Too Many Requests: retry after N".
constexpr std::int64_t delay_limit_s = 60;

// What NetQueryDelayer keeps of one request between its attempts: the seconds it has been
// held so far, and the wait after its next server error (1, 2, 4, ... s; a flood wait
// starts it again at 1).
struct Delays {
  std::int64_t total_s = 0;
  std::int64_t next_s = 1;
};

void handle_request(ClientState& client, const json::object& request, Delays delays = {});

// Holds the request for `seconds` and sends it again, or fails it with 429 when that would
// take its waits past the limit.
void delay(ClientState& client, const json::object& request, Delays delays, std::int64_t seconds) {
  delays.total_s += seconds;
  if (delays.total_s > delay_limit_s)
    return reply_error(client, request, 429, "Too Many Requests: retry after " + std::to_string(seconds));
  auto held = std::make_shared<json::object>(request);
  schedule({Clock::now() + std::chrono::seconds(seconds), 0, client.id,
            [held, delays](ClientState& client) { handle_request(client, *held, delays); }});
}

// Whether the request is still waiting for its answer: one that the end of a session has
// answered already is not handled again when its turn comes.
bool answered_already(const ClientState& client, const json::object& request) {
  auto* extra = request.if_contains("@extra");
  return extra && !client.unanswered.contains(json::serialize(*extra));
}

void handle_request(ClientState& client, const json::object& request, Delays delays) {
  // TDLib reads the request before anything else: a field of the wrong type fails it.
  if (auto error = request_parse_error(request))
    return reply_error(client, request, 400, std::string(parse_failure) + *error);
  const std::string type = text_of(request, "@type");
  if (client.closed) {
    if (answered_already(client, request)) return;
    // After the session was lost, Td answers every request 401 (Td.cpp: destroy_flag_).
    return client.session_lost ? reply_error(client, request, 401, "Unauthorized")
                               : reply_error(client, request, 500, "Request aborted");
  }
  // "log_requests": true in the world logs the type of every request (as an error, the
  // level TDLib users let through), so tests can count them.
  if (auto* flag = world().if_contains("log_requests"); flag && flag->is_bool() && flag->as_bool())
    log(1, "stand-in request: " + type);
  if (checks_utf8(type) && has_invalid_utf8(request))
    return reply_error(client, request, 400, "Strings must be encoded in UTF-8");
  if (auto seconds = flood_wait(type)) {
    delays.next_s = 1;
    return delay(client, request, delays, *seconds);
  }
  if (auto failure = injected_failure(type)) {
    // A server or transport error of a request that went to Telegram waits 1, 2, 4, 8,
    // 16 s between attempts; the sixth fails it with 429 after about 31 s. Any other error,
    // and every error of a request TDLib answers itself, comes at once.
    if (!retried_by_tdlib(*failure) || !reaches_telegram(client, request))
      return reply_error(client, request, failure->code, failure->message);
    const auto seconds = delays.next_s;
    if (delays.next_s < delay_limit_s) delays.next_s *= 2;
    return delay(client, request, delays, seconds);
  }
  if (is_synchronous(type)) {
    if (type == "setLogVerbosityLevel") log_verbosity = static_cast<int>(int_of(request, "new_verbosity_level", 0));
    return reply_ok(client, request);
  }
  auto it = handlers().find(type);
  if (it == handlers().end())
    return reply_error(client, request, 400, std::string(parse_failure) + "Unknown class \"" + type + "\"");
  it->second(client, request);
}

void worker() {
  // Named, as TDLib's own threads are, so that a profile or a benchmark can tell
  // Telegram's share of the process's time from tgate's.
  pthread_setname_np(pthread_self(), "standin");
  for (;;) {
    Task task;
    {
      std::unique_lock lock(work_mutex);
      for (;;) {
        if (work.empty()) {
          work_ready.wait(lock);
          continue;
        }
        // A copy: wait_until reads the time again after waking, and schedule may have
        // moved the queue's tasks meanwhile.
        if (const auto due = work.top().due; due > Clock::now()) {
          work_ready.wait_until(lock, due);
          continue;
        }
        break;
      }
      task = work.top();
      work.pop();
    }
    auto& slot = clients[task.client_id];
    if (!slot) {
      slot = std::make_unique<ClientState>();
      slot->id = task.client_id;
    }
    task.run(*slot);
  }
}

void ensure_worker() {
  static std::once_flag started;
  std::call_once(started, [] { std::thread(worker).detach(); });
}

}  // namespace

const json::object& world() {
  static const json::object& loaded = *new json::object(load_world());
  return loaded;
}

std::string binlog_path(const ClientState& client) {
  std::error_code ignored;
  return std::filesystem::weakly_canonical(client.database_directory + "/td.binlog", ignored).string();
}

bool database_in_use(const ClientState& client) {
  const auto path = binlog_path(client);
  for (const auto& [id, other] : clients)
    if (id != client.id && other && other->database_open && !other->closed && binlog_path(*other) == path) return true;
  return false;
}

std::int64_t world_ms(std::string_view key) { return int_of(world(), key, 0); }

std::chrono::milliseconds telegram_latency() { return std::chrono::milliseconds(world_ms("latency_ms")); }

std::string text_of(const json::object& object, std::string_view key) {
  auto* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

std::int64_t int_of(const json::object& object, std::string_view key, std::int64_t fallback) {
  auto* value = object.if_contains(key);
  if (!value) return fallback;
  if (value->is_int64()) return value->as_int64();
  if (value->is_uint64()) return static_cast<std::int64_t>(value->as_uint64());
  if (value->is_double()) return static_cast<std::int64_t>(value->as_double());
  if (value->is_string()) {
    try {
      return std::stoll(std::string(value->as_string()));
    } catch (...) {
    }
  }
  return fallback;
}

void emit(const ClientState& client, json::object message) {
  message["@client_id"] = client.id;
  {
    std::lock_guard lock(out_mutex);
    out_queue.push_back(json::serialize(message));
  }
  out_ready.notify_one();
}

void reply(const ClientState& client, const json::object& request, json::object result) {
  if (auto* extra = request.if_contains("@extra")) {
    client.unanswered.erase(json::serialize(*extra));
    result["@extra"] = *extra;
  }
  emit(client, std::move(result));
}

void reply_ok(const ClientState& client, const json::object& request) { reply(client, request, {{"@type", "ok"}}); }

void reply_error(const ClientState& client, const json::object& request, int code, std::string_view message) {
  reply(client, request, {{"@type", "error"}, {"code", code}, {"message", message}});
}

void later(int client_id, std::chrono::milliseconds delay, std::function<void(ClientState&)> task) {
  schedule({Clock::now() + delay, 0, client_id, [task = std::move(task)](ClientState& client) {
              if (!client.closed) task(client);
            }});
}

void log(int verbosity, std::string_view message) {
  auto* callback = log_callback.load();
  if (!callback || verbosity > callback_verbosity || verbosity > log_verbosity) return;
  callback(verbosity, std::string(message).c_str());
}

Registrar::Registrar(std::initializer_list<std::pair<const char*, Handler>> entries) {
  for (auto& [type, handler] : entries) handlers()[type] = handler;
}

void set_authorization_state(ClientState& client, std::string state, json::object details) {
  client.authorization_state = std::move(state);
  client.authorization_details = std::move(details);
  json::object object = client.authorization_details;
  object["@type"] = client.authorization_state;
  emit(client, {{"@type", "updateAuthorizationState"}, {"authorization_state", std::move(object)}});
  if (client.authorization_state == "authorizationStateReady") start_timeline(client);
  if (client.authorization_state == "authorizationStateReady" && !client.session_end_scheduled) {
    if (const auto after = world_ms("session_ends_after_ms"); after > 0) {
      client.session_end_scheduled = true;
      later(client.id, std::chrono::milliseconds(after), [](ClientState& client) {
        client.session_revoked = true;
        lose_authorization(client);
      });
    }
  }
}

// TDLib learns that Telegram has ended the session (terminated from another device, or
// revoked) from the server's 401 AUTH_KEY_UNREGISTERED (Session.cpp calls G()->log_out) and
// then does what AuthManager::on_authorization_lost and Td::destroy do: logs "Lost
// authorization because of …", sends authorizationStateLoggingOut (DestroyingKeys),
// fails every pending request with 401 "Unauthorized" (Td::clear_requests with
// destroy_flag_), sends authorizationStateClosed; later requests get 401 too.
void lose_authorization(ClientState& client) {
  if (client.closed) return;
  log(2, "[AuthManager.cpp] Lost authorization because of AUTH_KEY_UNREGISTERED");
  set_authorization_state(client, "authorizationStateLoggingOut");
  client.session_lost = true;
  auto pending = std::move(client.unanswered);
  client.unanswered.clear();
  for (const auto& [extra, request] : pending) reply_error(client, request, 401, "Unauthorized");
  set_authorization_state(client, "authorizationStateClosed");
  client.closed = true;
}

namespace {

// A request that reaches Telegram with the session's key when Telegram has ended the
// session: the server answers it 401 AUTH_KEY_UNREGISTERED, and TDLib loses its
// authorization.
void meet_dead_key(ClientState& client, const json::object& request) {
  if (client.closed) return handle_request(client, request);
  reply_error(client, request, 401, "AUTH_KEY_UNREGISTERED");
  lose_authorization(client);
}

}  // namespace

}  // namespace standin

using namespace standin;

STANDIN_EXPORT int td_create_client_id() {
  std::lock_guard lock(id_mutex);
  return next_client_id++;
}

STANDIN_EXPORT void td_send(int client_id, const char* request) {
  ensure_worker();
  boost::system::error_code error;
  auto value = parse_request(request, error);
  if (error || !value.is_object()) {
    // Without an object there is no @extra to answer with.
    std::string message =
        error ? "Failed to parse request as JSON object: " + error.message() : "Expected a JSON object";
    schedule({Clock::now(), 0, client_id, [message](ClientState& client) {
                emit(client, {{"@type", "error"}, {"code", 400}, {"message", message}});
              }});
    return;
  }
  auto object = std::make_shared<json::object>(std::move(value.as_object()));
  schedule({Clock::now() + extra_latency(*object), 0, client_id, [object](ClientState& client) {
              if (!client.started) {
                client.started = true;
                set_authorization_state(client, client.authorization_state);
              }
              if (auto* extra = object->if_contains("@extra")) client.unanswered[json::serialize(*extra)] = *object;
              // Requests in order; those that go to Telegram come back after its latency,
              // and what TDLib answers by itself meanwhile overtakes them.
              const bool to_telegram = !client.closed && reaches_telegram(client, *object);
              const bool dead_key = to_telegram && client.session_revoked;
              auto handle = [object, dead_key](ClientState& client) {
                dead_key ? meet_dead_key(client, *object) : handle_request(client, *object);
              };
              if (const auto latency = telegram_latency(); latency.count() > 0 && to_telegram) {
                schedule({Clock::now() + latency, 0, client.id, handle});
                return;
              }
              handle(client);
            }});
}

STANDIN_EXPORT const char* td_receive(double timeout) {
  thread_local std::string last;
  std::unique_lock lock(out_mutex);
  if (!out_ready.wait_for(lock, std::chrono::duration<double>(timeout), [] { return !out_queue.empty(); }))
    return nullptr;
  last = std::move(out_queue.front());
  out_queue.pop_front();
  return last.c_str();
}

// Reads the request as td_send does; answers the synchronous methods it knows and refuses
// the rest as TDLib does.
STANDIN_EXPORT const char* td_execute(const char* request) {
  thread_local std::string last;
  boost::system::error_code error;
  auto value = parse_request(request, error);
  auto failure = [](std::string message) {
    return json::object{{"@type", "error"}, {"code", 400}, {"message", std::move(message)}};
  };
  json::object answer;
  if (error) {
    answer = failure("Failed to parse request as JSON object: " + error.message());
  } else if (!value.is_object()) {
    answer = failure("Expected a JSON object");
  } else if (auto parse_error = request_parse_error(value.as_object())) {
    answer = failure(std::string(parse_failure) + *parse_error);
  } else if (const auto type = text_of(value.as_object(), "@type"); !is_synchronous(type)) {
    answer = failure("The method can't be executed synchronously");
  } else {
    if (type == "setLogVerbosityLevel")
      log_verbosity = static_cast<int>(int_of(value.as_object(), "new_verbosity_level", 0));
    answer = {{"@type", "ok"}};
  }
  if (!error && value.is_object())
    if (auto* extra = value.as_object().if_contains("@extra")) answer["@extra"] = *extra;
  last = json::serialize(answer);
  return last.c_str();
}

STANDIN_EXPORT void td_set_log_message_callback(int max_verbosity_level, void (*callback)(int, const char*)) {
  callback_verbosity = max_verbosity_level;
  log_callback = callback;
  log(2, "stand-in Telegram component: answering from the world file, not from Telegram");
}
