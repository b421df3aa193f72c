#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace telegram {

// The one map from channel names, exactly as given (case and blanks kept), to chat ids:
// every search, /video and /down resolves a name through it (resolve_channel), so a name
// costs Telegram one resolution per process at most. With a data directory
// (TGATE_DATA_DIR) it is kept in channels.json there, so that the next run asks TDLib's
// database instead of Telegram. Successful resolutions are stored for good; names that
// led nowhere only for a while. On the event loop thread only.
class ChannelDirectory {
 public:
  // Kept in memory only.
  ChannelDirectory() = default;
  // Kept in `data_directory` too, starting from what earlier runs stored there.
  explicit ChannelDirectory(std::string data_directory);

  // The chat id of a name this process has resolved: ready to use.
  std::optional<std::int64_t> resolved(std::string_view name) const;
  // The chat id an earlier run stored for a name: TDLib must be shown the chat first.
  std::optional<std::int64_t> remembered(std::string_view name) const;
  // Stores a resolution; of two stores of one name the later stays.
  void store(const std::string& name, std::int64_t chat_id);

  // Names that led to no channel are remembered for `ttl` (0: not at all): a client that
  // repeats a mistyped name must not make Telegram resolve it each time, since Telegram
  // limits resolutions far more strictly than other requests.
  void remember_unknown_for(std::chrono::seconds ttl) { unknown_ttl_ = ttl; }
  // The failure a name gave when it was last resolved, while it is remembered; null
  // otherwise.
  std::exception_ptr unknown(std::string_view name, std::chrono::steady_clock::time_point now);
  // Remembers that `name` led to no channel, with the failure that said so. At most
  // max_unknown_names are kept: the expired go first, then the oldest.
  void store_unknown(const std::string& name, std::exception_ptr failure, std::chrono::steady_clock::time_point now);

  static constexpr std::size_t max_unknown_names = 10000;

 private:
  struct Unknown {
    std::exception_ptr failure;
    std::chrono::steady_clock::time_point until;
  };

  std::string data_directory_;
  std::map<std::string, std::int64_t, std::less<>> resolved_;
  // What channels.json holds: earlier runs' names and this one's.
  std::map<std::string, std::int64_t, std::less<>> kept_;
  std::chrono::seconds unknown_ttl_{0};
  std::map<std::string, Unknown, std::less<>> unknown_;
};

}  // namespace telegram
