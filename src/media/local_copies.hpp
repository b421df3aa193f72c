#pragma once
// TDLib keeps one local copy of each downloaded file in the client's files directory.
// Whoever reads a copy (a video stream's download, a picture being sent) holds it. When
// the last hold of a copy goes:
// - a picture's copy is deleted through TDLib (deleteFile);
// - a video's copy, whole or partial, stays in the media cache for the next viewer, who
//   gets the parts on disk without asking Telegram again. When the video copies on disk
//   (read or not) add up to more than the cache's budget, the least recently read copy
//   that nobody holds is deleted, and the next, until they fit. The same goes for the
//   media filesystem's free space: while it is below its floor (disk_space.hpp), whatever
//   the budget says. With a budget of 0 a video's copy goes with its last hold too.
//
// The state (the budget, the holds, the sizes of the copies and the deletions under way)
// is the store's (store.hpp).

#include "async/asio.hpp"
#include "media/disk_space.hpp"
#include "media/store.hpp"
#include "telegram/client.hpp"

#include <chrono>
#include <cstdint>

namespace media {

// Whether a copy may stay after its last hold.
enum class AfterLastHold { delete_copy, keep_in_cache };

class LocalCopyHold {
 public:
  LocalCopyHold(Store& store, telegram::Client& client, std::int32_t file_id, asio::any_io_executor executor,
                AfterLastHold after_last_hold);
  // The last hold of a copy keeps it in the cache or starts its deletion in the background.
  ~LocalCopyHold();
  LocalCopyHold(const LocalCopyHold&) = delete;
  LocalCopyHold& operator=(const LocalCopyHold&) = delete;

  // The bytes of the copy on disk, as TDLib last reported them (downloaded_size); a
  // cached copy counts them against the budget.
  void set_size(std::int64_t bytes);
  // A reader begins or ends reading the copy: it is now the most recently read.
  void read();

 private:
  Store& store_;
  std::int32_t file_id_;
};

// A download of the store's client failed: decides why (disk_space.hpp), counts it in
// tgate_media_download_failures_total and remembers a full disk for the downloads that
// fail with it. `copy_dropped`: TDLib dropped the partial copy it was writing.
FailureCause record_download_failure(Store& store, bool copy_dropped);

// For a download that failed on a full disk: deletes the cached copies nobody reads (the
// least recently read first) until the media filesystem has its floor free, and waits
// (each at most `limit`) for these and the deletions already under way. False when there
// was nothing to delete, so that trying again would fail again.
async::awaitable<bool> free_disk_space(Store& store, std::chrono::steady_clock::duration limit);

// Waits while a deletion of the file's copy is under way, so that a new reader does not
// see parts that are about to go. False when it is still under way after `limit`.
async::awaitable<bool> wait_while_deleting(Store& store, std::int32_t file_id,
                                           std::chrono::steady_clock::duration limit);

}  // namespace media
