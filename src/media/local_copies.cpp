#include "media/local_copies.hpp"

#include "async/spawn.hpp"
#include "media/disk_space.hpp"
#include "metrics/metrics.hpp"
#include "telegram/files.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace media {
namespace {

// A growing copy looks at the media disk's free space this often: at most a few MiB of
// download go by meanwhile, well within the floor kept free.
constexpr auto space_check_interval = std::chrono::milliseconds(250);

std::uint64_t cached_bytes(const Store& store);

async::awaitable<void> delete_copy(Store& store, std::int32_t file_id) {
  try {
    co_await telegram::delete_file(*store.copies.at(file_id).client, file_id);
  } catch (const std::exception& error) {
    spdlog::warn("Deleting the local copy of file {} failed: {}", file_id, error.what());
  }
  auto& copy = store.copies.at(file_id);
  copy.deleting = false;
  copy.size = 0;
  for (auto* waiter : copy.waiting) waiter->cancel();
  copy.waiting.clear();
  if (copy.holds == 0) store.copies.erase(file_id);
  metrics::media_cache_bytes(cached_bytes(store));
}

void start_deletion(Store& store, std::int32_t file_id, LocalCopy& copy) {
  copy.deleting = true;
  async::spawn_logged(copy.executor, delete_copy(store, file_id), "Deleting a local copy stopped", spdlog::level::warn);
}

// Bytes of the cached copies on disk, those being read included (a deletion under way no
// longer counts).
std::uint64_t cached_bytes(const Store& store) {
  std::uint64_t total = 0;
  for (const auto& [file_id, copy] : store.copies)
    if (copy.cached && !copy.deleting) total += static_cast<std::uint64_t>(std::max<std::int64_t>(copy.size, 0));
  return total;
}

// Bytes of copies whose deletion is under way: the filesystem gets them back soon.
std::uint64_t deleting_bytes(const Store& store) {
  std::uint64_t total = 0;
  for (const auto& [file_id, copy] : store.copies)
    if (copy.deleting) total += static_cast<std::uint64_t>(std::max<std::int64_t>(copy.size, 0));
  return total;
}

// The media filesystem's free space, counting the deletions under way as done, and its
// floor; both 0 when it cannot be asked.
struct FreeSpace {
  std::uint64_t free = 0;
  std::uint64_t floor = 0;
  std::uint64_t shortfall() const { return free < floor ? floor - free : 0; }
};

FreeSpace free_space(const Store& store) {
  const auto space = disk_space(store.files_directory);
  if (!space) return {};
  return {space->available + deleting_bytes(store), free_space_floor(space->total)};
}

// The least recently read cached copy that nobody holds, or end().
std::map<std::int32_t, LocalCopy>::iterator unread_victim(Store& store) {
  auto& copies = store.copies;
  auto victim = copies.end();
  for (auto it = copies.begin(); it != copies.end(); ++it) {
    const auto& copy = it->second;
    if (copy.cached && copy.holds == 0 && !copy.deleting &&
        (victim == copies.end() || copy.last_read < victim->second.last_read))
      victim = it;
  }
  return victim;
}

// Deletes the least recently read cached copies that nobody holds until the cache fits
// its budget and the media filesystem has its floor free; copies being read stay
// whatever they weigh. Gives the files whose deletion it started.
std::vector<std::int32_t> evict(Store& store) {
  const auto budget = store.cache_budget;
  auto total = cached_bytes(store);
  const auto space = free_space(store);
  auto shortfall = space.shortfall();
  std::vector<std::int32_t> started;
  // What /metrics shows once this eviction has started its deletions.
  struct Publish {
    std::uint64_t& total;
    ~Publish() { metrics::media_cache_bytes(total); }
  } publish{total};
  while (total > budget || shortfall > 0) {
    const auto victim = unread_victim(store);
    if (victim == store.copies.end()) break;
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(victim->second.size, 0));
    if (total > budget)
      spdlog::info(
          "Media cache: deleting file {} ({} bytes), the least recently read of those nobody reads: the cached "
          "files hold {} bytes, over the budget of {} bytes",
          victim->first, size, total, budget);
    else
      spdlog::info(
          "Media cache: deleting file {} ({} bytes), the least recently read of those nobody reads: {} has {} "
          "bytes free, below its floor of {} bytes",
          victim->first, size, store.files_directory, space.floor - shortfall, space.floor);
    total -= size;
    shortfall -= std::min(shortfall, size);
    started.push_back(victim->first);
    start_deletion(store, victim->first, victim->second);
  }
  return started;
}

}  // namespace

LocalCopyHold::LocalCopyHold(Store& store, telegram::Client& client, std::int32_t file_id,
                             asio::any_io_executor executor, AfterLastHold after_last_hold)
    : store_(store), file_id_(file_id) {
  if (store_.files_directory.empty()) store_.files_directory = client.files_directory();
  auto& copy = store_.copies[file_id_];
  copy.client = &client;
  ++copy.holds;
  copy.last_read = ++store_.reads;
  if (after_last_hold == AfterLastHold::keep_in_cache) copy.cached = true;
  if (!copy.executor) copy.executor = std::move(executor);
}

LocalCopyHold::~LocalCopyHold() {
  auto& copy = store_.copies.at(file_id_);
  if (--copy.holds > 0 || copy.deleting) return;
  if (copy.cached && store_.keeps_copies())
    evict(store_);
  else
    start_deletion(store_, file_id_, copy);
}

void LocalCopyHold::read() { store_.copies.at(file_id_).last_read = ++store_.reads; }

void LocalCopyHold::set_size(std::int64_t bytes) {
  auto& copy = store_.copies.at(file_id_);
  copy.size = bytes;
  if (!copy.cached || !store_.keeps_copies()) return;
  // The budget is counted in memory at each part; the disk's free space (a statvfs) only
  // every space_check_interval while copies grow, which the floor's margin allows.
  const auto now = std::chrono::steady_clock::now();
  if (now - store_.space_checked < space_check_interval && cached_bytes(store_) <= store_.cache_budget) return;
  store_.space_checked = now;
  evict(store_);
}

FailureCause record_download_failure(Store& store, bool copy_dropped) {
  const auto now = std::chrono::steady_clock::now();
  const bool recently_full =
      store.full_disk_seen != std::chrono::steady_clock::time_point{} && now - store.full_disk_seen < full_disk_memory;
  const auto cause = failure_cause(store.files_directory, copy_dropped || recently_full);
  if (cause == FailureCause::no_space) store.full_disk_seen = now;
  metrics::media_download_failure(cause_label(cause));
  return cause;
}

async::awaitable<bool> free_disk_space(Store& store, std::chrono::steady_clock::duration limit) {
  auto freeing = evict(store);
  // Deletions started earlier free space too.
  for (const auto& [file_id, copy] : store.copies)
    if (copy.deleting && std::find(freeing.begin(), freeing.end(), file_id) == freeing.end())
      freeing.push_back(file_id);
  if (freeing.empty()) co_return false;
  for (const auto file_id : freeing) co_await wait_while_deleting(store, file_id, limit);
  co_return true;
}

async::awaitable<bool> wait_while_deleting(Store& store, std::int32_t file_id,
                                           std::chrono::steady_clock::duration limit) {
  auto it = store.copies.find(file_id);
  if (it == store.copies.end() || !it->second.deleting) co_return true;
  async::steady_timer wake(co_await asio::this_coro::executor, limit);
  it->second.waiting.push_back(&wake);
  co_await wake.async_wait();
  it = store.copies.find(file_id);
  if (it == store.copies.end()) co_return true;
  std::erase(it->second.waiting, &wake);
  co_return !it->second.deleting;
}

}  // namespace media
