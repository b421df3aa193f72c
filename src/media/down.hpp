#pragma once
// GET /down: the media of one channel message, downloaded whole and sent as image/jpeg.

#include "async/asio.hpp"
#include "http/message.hpp"
#include "media/local_copies.hpp"
#include "media/store.hpp"
#include "signin/state.hpp"
#include "telegram/client.hpp"
#include "util/unique_fd.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace media {

// The handler; `pic_none` (--picNone) refuses every valid request.
async::awaitable<http::Reply> down(const http::Request& request, const signin::State& state, Store& store,
                                   bool pic_none);

// A media file downloaded whole by TDLib and opened for reading. It holds TDLib's copy,
// which goes when the last holder is gone (the open descriptor still reads it): pictures
// are not cached.
class DownloadedFile {
 public:
  DownloadedFile(Store& store, telegram::Client& client, std::int32_t file_id, asio::any_io_executor executor)
      : hold_(store, client, file_id, std::move(executor), AfterLastHold::delete_copy) {}

  // Opens TDLib's downloaded copy; throws when it cannot be read.
  void open(const std::string& path);
  int descriptor() const { return fd_.get(); }
  std::uint64_t size() const { return size_; }

 private:
  LocalCopyHold hold_;
  util::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// Downloads the media of a message whole through TDLib; nothing when the message has no
// media or the download fails (both logged).
async::awaitable<std::optional<std::shared_ptr<DownloadedFile>>> download_media(Store& store, telegram::Client& client,
                                                                                const boost::json::object& message);

}  // namespace media
