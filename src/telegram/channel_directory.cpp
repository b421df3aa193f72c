#include "telegram/channel_directory.hpp"

#include "telegram/data_directory.hpp"

#include <spdlog/spdlog.h>

namespace telegram {
namespace {

std::optional<std::int64_t> find(const std::map<std::string, std::int64_t, std::less<>>& ids, std::string_view name) {
  const auto it = ids.find(name);
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

}  // namespace

ChannelDirectory::ChannelDirectory(std::string data_directory)
    : data_directory_(std::move(data_directory)), kept_(read_channel_ids(data_directory_)) {}

std::optional<std::int64_t> ChannelDirectory::resolved(std::string_view name) const { return find(resolved_, name); }

std::optional<std::int64_t> ChannelDirectory::remembered(std::string_view name) const { return find(kept_, name); }

void ChannelDirectory::store(const std::string& name, std::int64_t chat_id) {
  resolved_.insert_or_assign(name, chat_id);
  if (data_directory_.empty() || find(kept_, name) == chat_id) return;
  kept_.insert_or_assign(name, chat_id);
  try {
    write_channel_ids(data_directory_, kept_);
  } catch (const std::exception& error) {
    spdlog::warn("Cannot keep the resolved channel in the data directory: {}", error.what());
  }
}

}  // namespace telegram
