#include "media/local_copies.hpp"

#include "async/spawn.hpp"
#include "metrics/metrics.hpp"
#include "telegram/files.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace media {
namespace {

struct Copy {
  int holds = 0;
  bool cached = false;  // kept after its last hold while the budget allows
  bool deleting = false;
  std::int64_t size = 0;        // bytes on disk, as TDLib last reported them
  std::uint64_t last_read = 0;  // when it was last read, on the `reads` count
  asio::any_io_executor executor;
  std::vector<async::steady_timer*> waiting;  // woken when the deletion ends
};

using Key = std::pair<telegram::Client*, std::int32_t>;
std::map<Key, Copy> copies;
std::uint64_t budget = 0;
std::uint64_t reads = 0;

std::uint64_t cached_bytes();

async::awaitable<void> delete_copy(Key key) {
  auto& [client, file_id] = key;
  try {
    co_await telegram::delete_file(*client, file_id);
  } catch (const std::exception& error) {
    spdlog::warn("Deleting the local copy of file {} failed: {}", file_id, error.what());
  }
  auto& copy = copies.at(key);
  copy.deleting = false;
  copy.size = 0;
  for (auto* waiter : copy.waiting) waiter->cancel();
  copy.waiting.clear();
  if (copy.holds == 0) copies.erase(key);
  metrics::media_cache_bytes(cached_bytes());
}

void start_deletion(const Key& key, Copy& copy) {
  copy.deleting = true;
  async::spawn_logged(copy.executor, delete_copy(key), "Deleting a local copy stopped", spdlog::level::warn);
}

// Bytes of the cached copies on disk, those being read included (a deletion under way no
// longer counts).
std::uint64_t cached_bytes() {
  std::uint64_t total = 0;
  for (const auto& [key, copy] : copies)
    if (copy.cached && !copy.deleting) total += static_cast<std::uint64_t>(std::max<std::int64_t>(copy.size, 0));
  return total;
}

// Deletes the least recently read cached copies that nobody holds until the cache fits
// its budget; copies being read stay whatever they weigh.
void evict_over_budget() {
  auto total = cached_bytes();
  // What /metrics shows once this eviction has started its deletions.
  struct Publish {
    std::uint64_t& total;
    ~Publish() { metrics::media_cache_bytes(total); }
  } publish{total};
  while (total > budget) {
    auto victim = copies.end();
    for (auto it = copies.begin(); it != copies.end(); ++it) {
      const auto& copy = it->second;
      if (copy.cached && copy.holds == 0 && !copy.deleting &&
          (victim == copies.end() || copy.last_read < victim->second.last_read))
        victim = it;
    }
    if (victim == copies.end()) return;
    spdlog::info(
        "Media cache: deleting file {} ({} bytes), the least recently read of those nobody reads: the cached "
        "files hold {} bytes, over the budget of {} bytes",
        victim->first.second, victim->second.size, total, budget);
    total -= static_cast<std::uint64_t>(std::max<std::int64_t>(victim->second.size, 0));
    start_deletion(victim->first, victim->second);
  }
}

}  // namespace

void set_media_cache_budget(std::uint64_t bytes) { budget = bytes; }

bool media_cache_keeps_copies() { return budget > 0; }

LocalCopyHold::LocalCopyHold(telegram::Client& client, std::int32_t file_id, asio::any_io_executor executor,
                             AfterLastHold after_last_hold)
    : client_(client), file_id_(file_id) {
  auto& copy = copies[{&client_, file_id_}];
  ++copy.holds;
  copy.last_read = ++reads;
  if (after_last_hold == AfterLastHold::keep_in_cache) copy.cached = true;
  if (!copy.executor) copy.executor = std::move(executor);
}

LocalCopyHold::~LocalCopyHold() {
  const Key key{&client_, file_id_};
  auto& copy = copies.at(key);
  if (--copy.holds > 0 || copy.deleting) return;
  if (copy.cached && budget > 0)
    evict_over_budget();
  else
    start_deletion(key, copy);
}

void LocalCopyHold::read() { copies.at({&client_, file_id_}).last_read = ++reads; }

void LocalCopyHold::set_size(std::int64_t bytes) {
  auto& copy = copies.at({&client_, file_id_});
  copy.size = bytes;
  if (copy.cached && budget > 0) evict_over_budget();
}

async::awaitable<bool> wait_while_deleting(telegram::Client& client, std::int32_t file_id,
                                           std::chrono::steady_clock::duration limit) {
  const Key key{&client, file_id};
  auto it = copies.find(key);
  if (it == copies.end() || !it->second.deleting) co_return true;
  async::steady_timer wake(co_await asio::this_coro::executor, limit);
  it->second.waiting.push_back(&wake);
  co_await wake.async_wait();
  it = copies.find(key);
  if (it == copies.end()) co_return true;
  std::erase(it->second.waiting, &wake);
  co_return !it->second.deleting;
}

}  // namespace media
