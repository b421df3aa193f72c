#include "media/local_copies.hpp"

#include "async/spawn.hpp"
#include "telegram/files.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace media {
namespace {

struct Copy {
  int holds = 0;
  bool deleting = false;
  std::vector<async::steady_timer*> waiting;  // woken when the deletion ends
};

using Key = std::pair<const telegram::Client*, std::int32_t>;
std::map<Key, Copy> copies;

async::awaitable<void> delete_unheld(telegram::Client& client, std::int32_t file_id) {
  const Key key{&client, file_id};
  copies.at(key).deleting = true;
  try {
    co_await telegram::delete_file(client, file_id);
  } catch (const std::exception& error) {
    spdlog::warn("Deleting the local copy of file {} failed: {}", file_id, error.what());
  }
  auto& copy = copies.at(key);
  copy.deleting = false;
  for (auto* waiter : copy.waiting) waiter->cancel();
  copy.waiting.clear();
  if (copy.holds == 0) copies.erase(key);
}

}  // namespace

LocalCopyHold::LocalCopyHold(telegram::Client& client, std::int32_t file_id, asio::any_io_executor executor)
    : client_(client), file_id_(file_id), executor_(std::move(executor)) {
  ++copies[{&client_, file_id_}].holds;
}

LocalCopyHold::~LocalCopyHold() {
  const Key key{&client_, file_id_};
  auto& copy = copies.at(key);
  if (--copy.holds > 0 || copy.deleting) return;
  async::spawn_logged(executor_, delete_unheld(client_, file_id_), "Deleting a local copy stopped",
                      spdlog::level::warn);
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
