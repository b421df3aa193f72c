#pragma once
// The stand-in library (libtdjson_standin.so) driven directly through its C interface,
// as a TDLib user would: for tests that compare it with the real TDLib or check it alone.

#include <boost/json.hpp>

#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_standin {

namespace json = boost::json;

class StandIn {
 public:
  StandIn() {
    handle_ = dlopen(TGATE_STANDIN_LIB, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(dlerror());
    execute_ = reinterpret_cast<const char* (*)(const char*)>(symbol("td_execute"));
    send_ = reinterpret_cast<void (*)(int, const char*)>(symbol("td_send"));
    receive_ = reinterpret_cast<const char* (*)(double)>(symbol("td_receive"));
    create_ = reinterpret_cast<int (*)()>(symbol("td_create_client_id"));
    set_log_callback_ =
        reinterpret_cast<void (*)(int, void (*)(int, const char*))>(symbol("td_set_log_message_callback"));
    client_ = create_();
  }

  int new_client() { return create_(); }
  void set_log_message_callback(int max_verbosity, void (*callback)(int, const char*)) {
    set_log_callback_(max_verbosity, callback);
  }
  json::object execute(const json::object& request) { return parse(execute_(json::serialize(request).c_str())); }

  // Sends a request of the client (the first one unless told) and gives its answer; what
  // else arrives meanwhile (updates, other answers) is kept in `received`.
  json::object call(const json::object& request) { return call(client_, request); }
  json::object call(int client, json::object request, double seconds = 10) {
    return answer(client, send(client, std::move(request)), seconds);
  }

  // The same in two steps: send gives the request's @extra, answer waits for its answer
  // (also one that arrived meanwhile and was kept in `received`).
  std::int64_t send(int client, json::object request) {
    const auto extra = ++extra_;
    request["@extra"] = extra;
    send_(client, json::serialize(request).c_str());
    return extra;
  }
  json::object answer(int client, std::int64_t extra, double seconds = 10) {
    const auto is_answer = [&](const json::object& message) {
      const auto* got = message.if_contains("@extra");
      const auto* from = message.if_contains("@client_id");
      return got && *got == extra && from && *from == client;
    };
    for (auto it = received.begin(); it != received.end(); ++it)
      if (is_answer(*it)) {
        auto found = std::move(*it);
        received.erase(it);
        return found;
      }
    for (int polls = 0; polls < seconds * 10; ++polls) {
      const char* text = receive_(0.1);
      if (!text) continue;
      auto message = parse(text);
      if (is_answer(message)) return message;
      received.push_back(std::move(message));
    }
    throw std::runtime_error("the stand-in did not answer request " + std::to_string(extra));
  }

  std::vector<json::object> received;

 private:
  void* symbol(const char* name) {
    void* found = dlsym(handle_, name);
    if (!found) throw std::runtime_error(std::string("the stand-in lacks ") + name);
    return found;
  }
  static json::object parse(const char* text) {
    auto value = json::parse(text);
    return value.is_object() ? value.as_object() : json::object{};
  }
  void* handle_;
  const char* (*execute_)(const char*);
  void (*send_)(int, const char*);
  const char* (*receive_)(double);
  int (*create_)();
  void (*set_log_callback_)(int, void (*)(int, const char*));
  int client_;
  std::int64_t extra_ = 0;
};

}  // namespace testing_standin
