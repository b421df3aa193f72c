#pragma once
// What media serving keeps between requests, for the files of the signed-in client: the
// media cache (TDLib's local copies, who holds them, their sizes and last reads, the
// deletions under way) and the one download owner of each file being streamed. Made once
// in main and handed to the media handlers; on the event loop thread only (no locks).

#include "async/asio.hpp"
#include "telegram/client.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace media {

class FileDownload;

// TDLib's local copy of one file (see local_copies.hpp).
struct LocalCopy {
  telegram::Client* client = nullptr;
  int holds = 0;
  bool cached = false;  // kept after its last hold while the budget allows
  bool deleting = false;
  std::int64_t size = 0;        // bytes on disk, as TDLib last reported them
  std::uint64_t last_read = 0;  // when it was last read, on the store's `reads` count
  asio::any_io_executor executor;
  std::vector<async::steady_timer*> waiting;  // woken when the deletion ends
};

struct Store {
  explicit Store(std::uint64_t cache_budget = 0) : cache_budget(cache_budget) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Video copies stay after their last hold (a budget above 0).
  bool keeps_copies() const { return cache_budget > 0; }

  // The media cache's disk budget in bytes (TGATE_MEDIA_CACHE_MB).
  std::uint64_t cache_budget;
  // The client's files directory, where TDLib writes the copies: its filesystem's free
  // space is kept above a floor (disk_space.hpp). Known from the first copy on.
  std::string files_directory;
  // When a download last failed on the full disk (disk_space.hpp).
  std::chrono::steady_clock::time_point full_disk_seen{};
  // When a growing copy last had the media disk's free space looked at (local_copies.cpp).
  std::chrono::steady_clock::time_point space_checked{};
  // Counts reads, to tell the least recently read copy.
  std::uint64_t reads = 0;
  // By file id.
  std::map<std::int32_t, LocalCopy> copies;
  // The download owner of each file being streamed, by file id, until its pump ends.
  std::map<std::int32_t, std::shared_ptr<FileDownload>> downloads;
};

}  // namespace media
