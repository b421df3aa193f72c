#pragma once

#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace telegram {

struct LibraryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Path of the libtdjson to load: TDJSON_PATH, else the installed copy beside the
// executable (../lib/tgate/libtdjson.so), else the pinned npm copy of the build tree.
std::string tdjson_path();

// TDLib's JSON interface, loaded with dlopen. There is one per process: TDLib's
// td_receive serves all clients, so one receiver thread reads every answer and update.
class TdJson {
 public:
  // Receives the answers and updates, parsed, on the receiver thread: those that came
  // together, in TDLib's order, so that a burst (a download's updateFile per part) costs
  // one hand-over to the event loop instead of one each.
  using Receiver = std::function<void(std::vector<boost::json::object>)>;

  // Loads the library (throws LibraryError naming the path), routes TDLib's own log
  // into ours and starts the receiver thread.
  static TdJson& load(const std::string& path, Receiver receiver);
  static TdJson& instance();

  int create_client_id();
  void send(int client_id, const boost::json::object& request);
  boost::json::object execute(const boost::json::object& request);

 private:
  TdJson() = default;
  void receive_loop();
  std::optional<boost::json::object> parse_answer(const char* answer);

  struct Functions;
  Functions* functions_ = nullptr;
  Receiver receiver_;
};

}  // namespace telegram
