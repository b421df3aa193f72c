#pragma once
// Streamed reads of a file while TDLib downloads it, for any number of readers.

#include "async/asio.hpp"
#include "http/message.hpp"
#include "media/store.hpp"
#include "telegram/client.hpp"
#include "telegram/files.hpp"
#include "util/unique_fd.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace media {

class FileDownload;

// Bytes [start, end) of a file, read from TDLib's local copy as TDLib downloads them.
// Readers of one file share one FileDownload, which decides TDLib's single download
// window, so readers at different offsets do not cancel each other and none makes TDLib
// fetch more than a bounded read-ahead beyond what it has read. When the last reader of
// a file goes, the download is cancelled and the local copy left to the media cache
// (local_copies.hpp), which keeps it for the next viewer or deletes it.
class FileStream {
 public:
  FileStream(Store& store, telegram::Client& client, const telegram::FileState& file, std::int64_t start,
             std::int64_t end);
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // Waits until the first bytes are on disk, so that a failure shows before any header
  // goes out; throws DownloadError (disk_space.hpp) when the download fails first.
  async::awaitable<void> wait_first_bytes();

  // Sends the next bytes (at most `most`) to `writer` straight from TDLib's copy, waiting
  // for TDLib as needed; gives their count, 0 at the end. Throws when the download fails
  // (DownloadError) or the client has gone.
  async::awaitable<std::size_t> send(http::BodyWriter& writer, std::size_t most);

 private:
  async::awaitable<void> join();
  bool open_file();
  async::awaitable<void> send_from_disk(http::BodyWriter& writer, std::size_t count);

  Store* store_;
  telegram::Client* client_;
  telegram::FileState file_;
  std::shared_ptr<FileDownload> owner_;  // joined at the first read
  std::uint64_t reader_ = 0;
  std::int64_t position_;
  std::int64_t end_;
  bool started_ = false;  // bytes have gone out: later ones go in batches
  util::UniqueFd fd_;
  std::string fd_path_;
};

}  // namespace media
