#pragma once
// TDLib keeps one local copy of each downloaded file in the client's files directory.
// Whoever reads a copy (a video stream's download, a picture being sent) holds it; when
// the last hold goes, the copy is deleted through TDLib (deleteFile), so media never
// piles up on disk.
//
// Process-wide state, on the event loop thread only (no locks): the holds and the
// deletions under way, by client and file id.

#include "async/asio.hpp"
#include "telegram/client.hpp"

#include <chrono>
#include <cstdint>

namespace media {

class LocalCopyHold {
 public:
  LocalCopyHold(telegram::Client& client, std::int32_t file_id, asio::any_io_executor executor);
  // The last hold of a copy starts its deletion in the background.
  ~LocalCopyHold();
  LocalCopyHold(const LocalCopyHold&) = delete;
  LocalCopyHold& operator=(const LocalCopyHold&) = delete;

 private:
  telegram::Client& client_;
  std::int32_t file_id_;
  asio::any_io_executor executor_;
};

// Waits while a deletion of the file's copy is under way, so that a new reader does not
// see parts that are about to go. False when it is still under way after `limit`.
async::awaitable<bool> wait_while_deleting(telegram::Client& client, std::int32_t file_id,
                                           std::chrono::steady_clock::duration limit);

}  // namespace media
