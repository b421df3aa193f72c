#pragma once
// The stand-in library (libtdjson_standin.so) driven directly through its C interface,
// as a TDLib user would: for tests that compare it with the real TDLib or check it alone.

#include <boost/json.hpp>

#include <dlfcn.h>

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
  // else arrives meanwhile (updates) is kept in `received`.
  json::object call(const json::object& request) { return call(client_, request); }
  json::object call(int client, json::object request) {
    const auto extra = ++extra_;
    request["@extra"] = extra;
    send_(client, json::serialize(request).c_str());
    for (int polls = 0; polls < 100; ++polls) {
      const char* text = receive_(0.1);
      if (!text) continue;
      auto answer = parse(text);
      const auto* got = answer.if_contains("@extra");
      const auto* from = answer.if_contains("@client_id");
      if (got && *got == extra && from && *from == client) return answer;
      received.push_back(std::move(answer));
    }
    throw std::runtime_error("the stand-in did not answer " + json::serialize(request));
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
