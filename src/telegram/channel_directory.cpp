/*
 * Answers name lookups from separate maps for this run's resolutions, ids kept on disk, and recent
 * failures. A stored id goes to memory first and then, if there is a data directory and the id is
 * new or changed, to disk. Failures stay in memory with an end time and are dropped when looked up
 * after it or when room is needed.
 */
#include "telegram/channel_directory.hpp"

#include "telegram/data_directory.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace telegram {
namespace {

std::optional<std::int64_t> find(const std::map<std::string, std::int64_t, std::less<>>& ids, std::string_view name) {
  const auto it = ids.find(name);
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Reads through data_directory_, since the parameter has been moved from; this needs
// data_directory_ declared before kept_.
ChannelDirectory::ChannelDirectory(std::string data_directory)
    : data_directory_(std::move(data_directory)), kept_(read_channel_ids(data_directory_)) {}

std::optional<std::int64_t> ChannelDirectory::resolved(std::string_view name) const { return find(resolved_, name); }

std::optional<std::int64_t> ChannelDirectory::remembered(std::string_view name) const { return find(kept_, name); }

void ChannelDirectory::store(const std::string& name, std::int64_t chat_id) {
  resolved_.insert_or_assign(name, chat_id);
  // A name not yet kept gives nullopt, which differs from any id, so it is written; an unchanged
  // id costs no write.
  if (data_directory_.empty() || find(kept_, name) == chat_id) return;
  kept_.insert_or_assign(name, chat_id);
  try {
    write_channel_ids(data_directory_, kept_);
  } catch (const std::exception& error) {
    // The entry stays in kept_, so the next successful write, which takes the whole map, includes
    // it.
    spdlog::warn("Cannot keep the resolved channel in the data directory: {}", error.what());
  }
}

std::exception_ptr ChannelDirectory::unknown(std::string_view name, std::chrono::steady_clock::time_point now) {
  const auto it = unknown_.find(name);
  if (it == unknown_.end()) return nullptr;
  if (it->second.until > now) return it->second.failure;
  unknown_.erase(it);
  return nullptr;
}

void ChannelDirectory::store_unknown(const std::string& name, std::exception_ptr failure,
                                     std::chrono::steady_clock::time_point now) {
  if (unknown_ttl_.count() <= 0) return;
  // Replacing a name already present does not grow the map, so nothing is evicted for it.
  if (unknown_.size() >= max_unknown_names && !unknown_.contains(name)) {
    std::erase_if(unknown_, [&](const auto& entry) { return entry.second.until <= now; });
    // All alike in age order since the ttl is one: the earliest end is the oldest.
    while (unknown_.size() >= max_unknown_names)
      unknown_.erase(std::min_element(unknown_.begin(), unknown_.end(),
                                      [](const auto& a, const auto& b) { return a.second.until < b.second.until; }));
  }
  unknown_.insert_or_assign(name, Unknown{std::move(failure), now + unknown_ttl_});
}

}  // namespace telegram
