#pragma once
// TDLib's file operations and streamed reads of a file while TDLib downloads it.

#include "telegram/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace telegram {

// What we read of a TDLib "file" object.
struct FileState {
  std::int32_t id = 0;
  std::int64_t size = 0;  // the size, or the expected size while the size is unknown
  std::string path;       // local path of the downloaded part or the whole; may change on completion
  bool active = false;
  bool completed = false;
  std::int64_t download_offset = 0;
  std::int64_t downloaded_prefix_size = 0;  // bytes on disk from download_offset on without a gap
};

FileState file_state(const json::object& file);

// downloadFile: a synchronous call answers when the window [offset, offset + limit) is on
// disk (limit 0: up to the end) and throws when it fails or another window replaces it;
// otherwise the answer is the state at once.
boost::asio::awaitable<FileState> download_file(Client& client, std::int32_t file_id, std::int64_t offset,
                                                std::int64_t limit, bool synchronous);
// getFileDownloadedPrefixSize: bytes on disk from `offset` on without a gap.
boost::asio::awaitable<std::int64_t> downloaded_prefix_size(Client& client, std::int32_t file_id, std::int64_t offset);
// cancelDownloadFile, also when the download has started.
boost::asio::awaitable<void> cancel_download(Client& client, std::int32_t file_id);
// deleteFile: removes the local copy (whole or partial) from TDLib's files directory.
boost::asio::awaitable<void> delete_file(Client& client, std::int32_t file_id);

class FileDownload;

// Bytes [start, end) of a file, read from TDLib's local copy as TDLib downloads them.
// Readers of one file share one FileDownload, which decides TDLib's single download
// window, so readers at different offsets do not cancel each other. When the last reader
// of a file goes, the download is cancelled and, unless a reader comes back soon, the
// local copy deleted.
class FileStream {
 public:
  FileStream(Client& client, const FileState& file, std::int64_t start, std::int64_t end);
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // Fills `buffer` with the next bytes (at most `capacity`), waiting for TDLib as needed;
  // 0 at the end. Throws when the download fails.
  boost::asio::awaitable<std::size_t> read(char* buffer, std::size_t capacity);

 private:
  bool open_file();

  Client* client_;
  FileState file_;
  std::shared_ptr<FileDownload> owner_;  // joined at the first read
  std::uint64_t reader_ = 0;
  std::int64_t position_;
  std::int64_t end_;
  bool probed_ = false;
  int fd_ = -1;
  std::string fd_path_;
};

}  // namespace telegram
