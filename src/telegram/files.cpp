/*
 * Wraps TDLib's file requests in coroutines that send one request and read the fields of its
 * answer. The whole-file download adds a race: the request itself waits without a bound, while a
 * second coroutine ends once no new byte has come for the client's timeout. The two sides are
 * linked by a shared progress record that updateFile events move forward.
 */
#include "telegram/files.hpp"

#include "async/race.hpp"
#include "telegram/error.hpp"
#include "telegram/fields.hpp"
#include "telegram/requests.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace telegram {
namespace {

// A synchronous download: answered when the whole file is on disk, however long that takes.
async::awaitable<FileState> download_file_unbounded(Client& client, std::int32_t file_id) {
  // Offset 0 and limit 0 ask for the file from start to end. The unbounded wait leaves the time
  // limit to the stall check in download_whole_file.
  co_return file_state(co_await client.send(requests::download_file(file_id, 0, 0, true), Wait::unbounded));
}

}  // namespace

async::awaitable<FileState> download_file(Client& client, std::int32_t file_id, std::int64_t offset, std::int64_t limit,
                                          bool synchronous) {
  co_return file_state(co_await client.send(requests::download_file(file_id, offset, limit, synchronous)));
}

async::awaitable<FileState> download_whole_file(Client& client, std::int32_t file_id) {
  const auto limit = client.request_timeout();
  // When a byte last arrived: every updateFile of the file that brings more moves it on.
  auto progress = std::make_shared<std::pair<std::int64_t, std::chrono::steady_clock::time_point>>(
      0, std::chrono::steady_clock::now());
  // The handler holds its own share of the progress record, so it does not depend on this
  // coroutine's locals.
  const auto subscription = client.subscribe("updateFile", [file_id, progress](const json::object& update) {
    const auto* file = object_field(update, "file");
    // Updates arrive for other files too, and their bytes must not extend this wait.
    if (!file || integer_field(*file, "id") != file_id) return;
    const auto downloaded = file_state(*file).downloaded_size;
    // Only growth counts: an update that repeats the same size does not postpone the timeout.
    if (downloaded > progress->first) *progress = {downloaded, std::chrono::steady_clock::now()};
  });
  // Kept in a named variable because the running coroutine reaches its captures through the lambda
  // object, which must outlive it.
  const auto stalled = [&]() -> async::awaitable<void> {
    async::steady_timer check(client.executor());
    for (;;) {
      // Worked out anew after each wake. With a limit of 60 s and a byte at 50 s, the timer fires
      // at 60 s, finds the due time moved to 110 s and sleeps again.
      const auto due = progress->second + limit;
      if (std::chrono::steady_clock::now() >= due) co_return;
      check.expires_at(due);
      co_await check.async_wait();
    }
  };
  // The stalled side ending first cancels the download (see Client::send).
  const auto downloaded = co_await async::unless(download_file_unbounded(client, file_id), stalled());
  if (!downloaded)
    throw TelegramTimeout(fmt::format("no byte of file {} arrived from Telegram for {} s", file_id, limit.count()));
  co_return *downloaded;
}

async::awaitable<FileState> get_file(Client& client, std::int32_t file_id) {
  co_return file_state(co_await client.send(requests::get_file(file_id)));
}

async::awaitable<std::int64_t> downloaded_prefix_size(Client& client, std::int32_t file_id, std::int64_t offset) {
  // Gives 0 when the answer carries no readable "size".
  co_return integer_field(co_await client.send(requests::get_downloaded_prefix_size(file_id, offset)), "size");
}

async::awaitable<void> cancel_download(Client& client, std::int32_t file_id) {
  co_await client.send(requests::cancel_download(file_id));
}

async::awaitable<void> delete_file(Client& client, std::int32_t file_id) {
  co_await client.send(requests::delete_file(file_id));
}

}  // namespace telegram
