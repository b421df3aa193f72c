#pragma once

#include "telegram/client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace media {

// A media file downloaded whole by TDLib and opened for reading. TDLib's copy is deleted
// when the last holder of that file is gone (the open descriptor still reads it).
class DownloadedFile {
 public:
  DownloadedFile(telegram::Client& client, std::int32_t file_id, boost::asio::any_io_executor executor);
  ~DownloadedFile();
  DownloadedFile(const DownloadedFile&) = delete;
  DownloadedFile& operator=(const DownloadedFile&) = delete;

  // Opens TDLib's downloaded copy; throws when it cannot be read.
  void open(const std::string& path);
  int descriptor() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  telegram::Client& client_;
  std::int32_t file_id_;
  boost::asio::any_io_executor executor_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Downloads the media of a message whole through TDLib; nothing when the message has no
// media or the download fails (both logged).
boost::asio::awaitable<std::optional<std::shared_ptr<DownloadedFile>>> download_media(
    telegram::Client& client, const boost::json::object& message);

}  // namespace media
