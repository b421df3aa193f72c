#include "telegram/td_json.hpp"

#include "telegram/requests.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <dlfcn.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

namespace telegram {
namespace {

// TDLib's levels: 0 fatal, 1 error, 2 warning, then chatter. Its "warnings" are routine
// (new sessions, reconnects) and would flood an unattended log, so only fatal errors and
// errors reach ours; everything else is dropped before TDLib formats it.
constexpr int tdlib_log_verbosity = 1;
constexpr double receive_timeout_seconds = 1.0;
// At most this many answers go to the event loop in one hand-over.
constexpr std::size_t max_batch = 64;
// Parsed JSON takes about twice the room of its text; the slack covers tiny answers.
constexpr std::size_t arena_slack = 256;
// Nesting read in TDLib's answers: far above what TDLib sends (rich messages nest a
// handful of levels of blocks), far below what would strain a stack.
constexpr std::size_t max_answer_depth = 1000;
constexpr int unreadable_answer_code = 500;

// The value of a top-level `"key":` in raw JSON text (a number or a string, as TDLib
// writes @extra and @client_id), for an answer that does not parse; nothing when absent.
// Read by hand: the text is exactly what the JSON reader refused.
std::optional<boost::json::value> raw_field(std::string_view text, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":";
  const auto at = text.rfind(needle);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + needle.size());
  const auto end = rest.find_first_of(",}");
  boost::system::error_code error;
  auto value = boost::json::parse(rest.substr(0, end), error);
  if (error || !(value.is_number() || value.is_string())) return std::nullopt;
  return value;
}

// Process-wide, read on TDLib's threads: the logger TDLib's messages go to. Held for ever:
// TDLib may still log from its threads while the process's static objects are being
// destroyed.
std::shared_ptr<spdlog::logger>* tdlib_logger = nullptr;

// Called on TDLib's threads; it must never call back into TDLib.
void on_tdlib_log(int verbosity, const char* message) {
  std::string_view text(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (verbosity <= 1)
    (*tdlib_logger)->error("TDLib: {}", text);
  else
    (*tdlib_logger)->warn("TDLib: {}", text);
}

// Process-wide: the one loaded library, set once before any client exists.
// Never destroyed: the receiver thread uses it until the process has gone.
TdJson* the_instance = nullptr;

}  // namespace

struct TdJson::Functions {
  int (*create_client_id)();
  void (*send)(int, const char*);
  const char* (*receive)(double);
  const char* (*execute)(const char*);
  void (*set_log_message_callback)(int, void (*)(int, const char*));
};

std::string tdjson_path() {
  const char* configured = std::getenv("TDJSON_PATH");
  if (configured && *configured) return configured;
  // An installed tgate (the package: /usr/bin/tgate) finds its copy of the library beside
  // it, at TGATE_INSTALLED_TDJSON relative to the directory of the executable; a tgate
  // run from the build tree finds none there and takes the pinned npm copy.
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto installed = executable.parent_path() / TGATE_INSTALLED_TDJSON;
    if (std::filesystem::exists(installed, error)) return installed.lexically_normal().string();
  }
  return TGATE_DEFAULT_TDJSON;
}

TdJson& TdJson::load(const std::string& path, Receiver receiver) {
  if (the_instance) return *the_instance;
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) throw LibraryError("cannot load libtdjson from " + path + ": " + dlerror());

  auto functions = new Functions{};
  auto resolve = [&](const char* name) {
    void* symbol = dlsym(library, name);
    if (!symbol) throw LibraryError(std::string("libtdjson at ") + path + " lacks " + name);
    return symbol;
  };
  functions->create_client_id = reinterpret_cast<int (*)()>(resolve("td_create_client_id"));
  functions->send = reinterpret_cast<void (*)(int, const char*)>(resolve("td_send"));
  functions->receive = reinterpret_cast<const char* (*)(double)>(resolve("td_receive"));
  functions->execute = reinterpret_cast<const char* (*)(const char*)>(resolve("td_execute"));
  functions->set_log_message_callback =
      reinterpret_cast<void (*)(int, void (*)(int, const char*))>(resolve("td_set_log_message_callback"));

  the_instance = new TdJson();
  the_instance->functions_ = functions;
  the_instance->receiver_ = std::move(receiver);

  // Before the first client exists: no log file or stream of TDLib's own, warnings and
  // errors through our log.
  the_instance->execute(requests::set_log_stream_empty());
  the_instance->execute(requests::set_log_verbosity(tdlib_log_verbosity));
  tdlib_logger = new std::shared_ptr<spdlog::logger>(spdlog::default_logger());
  functions->set_log_message_callback(tdlib_log_verbosity, on_tdlib_log);

  std::thread([instance = the_instance] { instance->receive_loop(); }).detach();
  return *the_instance;
}

TdJson& TdJson::instance() {
  if (!the_instance) throw LibraryError("libtdjson is not loaded");
  return *the_instance;
}

int TdJson::create_client_id() { return functions_->create_client_id(); }

void TdJson::send(int client_id, const boost::json::object& request) {
  functions_->send(client_id, boost::json::serialize(request).c_str());
}

boost::json::object TdJson::execute(const boost::json::object& request) {
  const char* answer = functions_->execute(boost::json::serialize(request).c_str());
  if (!answer) return {};
  auto value = boost::json::parse(answer);
  return value.is_object() ? value.as_object() : boost::json::object{};
}

void TdJson::receive_loop() {
  pthread_setname_np(pthread_self(), "td_receive");
  for (;;) {
    const char* answer = functions_->receive(receive_timeout_seconds);
    if (!answer) continue;
    // What TDLib has ready besides goes with it (td_receive with no timeout does not wait).
    std::vector<boost::json::object> batch;
    do {
      if (auto parsed = parse_answer(answer)) batch.push_back(std::move(*parsed));
    } while (batch.size() < max_batch && (answer = functions_->receive(0.0)) != nullptr);
    if (!batch.empty()) receiver_(std::move(batch));
  }
}

std::optional<boost::json::object> TdJson::parse_answer(const char* answer) {
  // One arena per answer: its hundreds of small values are made together and freed
  // together, instead of one malloc and one free each.
  const std::size_t length = std::strlen(answer);
  auto arena = boost::json::make_shared_resource<boost::json::monotonic_resource>(length * 2 + arena_slack);
  boost::system::error_code error;
  boost::json::parse_options options;
  options.max_depth = max_answer_depth;
  auto value = boost::json::parse(std::string_view(answer, length), error, std::move(arena), options);
  if (!error && value.is_object()) return std::move(value.as_object());
  // The request it answers must not wait for ever: it gets an error of its own.
  const std::string_view text(answer, length);
  const auto extra = raw_field(text, "@extra");
  const auto client = raw_field(text, "@client_id");
  spdlog::warn("TDLib gave an unreadable answer{}: {}", extra ? " (its request fails)" : "",
               error ? error.message() : "not an object");
  if (!extra || !client) return std::nullopt;
  return boost::json::object{
      {"@type", "error"},
      {"code", unreadable_answer_code},
      {"message", "TDLib's answer could not be read: " + (error ? error.message() : "not an object")},
      {"@extra", *extra},
      {"@client_id", *client}};
}

}  // namespace telegram
