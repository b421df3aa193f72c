#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace telegram {

// The one map from channel names, exactly as given (case and blanks kept), to chat ids:
// every search, /video and /down resolves a name through it (resolve_channel), so a name
// costs Telegram one resolution per process at most. With a data directory
// (TGATE_DATA_DIR) it is kept in channels.json there, so that the next run asks TDLib's
// database instead of Telegram. Only successful resolutions are stored; nothing is
// removed. On the event loop thread only.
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

 private:
  std::string data_directory_;
  std::map<std::string, std::int64_t, std::less<>> resolved_;
  // What channels.json holds: earlier runs' names and this one's.
  std::map<std::string, std::int64_t, std::less<>> kept_;
};

}  // namespace telegram
