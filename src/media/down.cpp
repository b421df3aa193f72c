// GET /down: the media of one channel message, sent as image/jpeg.
#include "media/down.hpp"

#include "media/disk_space.hpp"
#include "media/find_media.hpp"
#include "media/local_copies.hpp"
#include "media/message_media.hpp"
#include "media/message_query.hpp"
#include "media/validators.hpp"
#include "telegram/chats.hpp"
#include "telegram/error.hpp"
#include "telegram/files.hpp"
#include "telegram/flood_wait.hpp"

#include <boost/asio/this_coro.hpp>

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace media {
namespace {

constexpr const char* picture_type = "image/jpeg";
constexpr const char* no_channel = "no channel given (channelUsername is missing)";
// How long a picture download waits for the deletion of an earlier copy of its file.
constexpr auto deletion_wait = std::chrono::minutes(1);
// A picture download that fails on a full media disk is tried again after making room.
constexpr int whole_download_attempts = 2;

async::awaitable<void> send_file(std::shared_ptr<DownloadedFile> file, http::BodyWriter& writer) {
  const auto size = static_cast<std::size_t>(file->size());
  if (co_await writer.send_file(file->descriptor(), 0, size) != size)
    throw std::runtime_error("the downloaded media ends before its size");
}

http::Reply picture_reply(std::shared_ptr<DownloadedFile> file) {
  http::Reply reply;
  reply.message.result(http::status::ok);
  reply.message.set(http::field::content_type, picture_type);
  reply.stream_length = file->size();
  reply.stream = [file](http::BodyWriter& writer) { return send_file(file, writer); };
  return reply;
}

// Downloads the whole file. When TDLib gives up on it because the media filesystem is
// full, the cached copies nobody reads make room and it is tried once more.
async::awaitable<telegram::FileState> download_whole(Store& store, telegram::Client& client, std::int32_t file_id) {
  for (int attempt = 1;; ++attempt) {
    std::string failure;
    try {
      co_return co_await telegram::download_whole_file(client, file_id);
    } catch (const telegram::TdError& error) {
      // Telegram's flood control says nothing of the disk.
      if (error.kind == telegram::ErrorKind::flood_wait) throw;
      failure = error.what();
    }
    const auto cause = record_download_failure(store, false);
    auto what = failure_text(cause, client.files_directory(), failure);
    if (cause != FailureCause::no_space || attempt == whole_download_attempts ||
        !co_await free_disk_space(store, deletion_wait))
      throw DownloadError(cause, what);
    spdlog::warn("Download of file {} failed: {}; deleted cached files nobody reads, trying again", file_id, what);
  }
}

}  // namespace

void DownloadedFile::open(const std::string& path) {
  fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!fd_ || ::fstat(fd_.get(), &status) != 0)
    throw std::runtime_error("cannot open the downloaded file " + path + ": " + std::strerror(errno));
  size_ = static_cast<std::uint64_t>(status.st_size);
}

async::awaitable<std::optional<std::shared_ptr<DownloadedFile>>> download_media(Store& store, telegram::Client& client,
                                                                                const boost::json::object& message) {
  const auto id = telegram::channel_message_id(message);
  spdlog::info("开始下载: {}", id);
  try {
    const auto media = media_file_of(message);
    if (!media) {
      spdlog::warn("下载失败: 消息 {} 没有媒体", id);
      co_return std::nullopt;
    }
    const auto& media_file = media->file;
    auto file = std::make_shared<DownloadedFile>(store, client, media_file.id, co_await asio::this_coro::executor);
    if (!co_await wait_while_deleting(store, media_file.id, deletion_wait))
      throw std::runtime_error("an earlier copy of the file is not deleted in time");
    const auto state = co_await download_whole(store, client, media_file.id);
    if (!state.completed) throw std::runtime_error("TDLib ended the download before the file was complete");
    file->open(state.path);
    spdlog::info("Image downloaded to memory, size: {} bytes", file->size());
    co_return file;
  } catch (const telegram::TdError& error) {
    // Telegram's flood control is no fault: a (rate-limited) warning, not an error.
    if (error.kind == telegram::ErrorKind::flood_wait)
      telegram::warn_if_flood_wait(error, fmt::format("the download of message {}'s media", id));
    else
      spdlog::error("下载过程中出现错误: {}", error.what());
  } catch (const std::exception& error) {
    spdlog::error("下载过程中出现错误: {}", error.what());
  }
  co_return std::nullopt;
}

async::awaitable<http::Reply> down(const http::Request& request, const signin::State& state, Store& store,
                                   bool pic_none) {
  const auto [id, channel] = read_message_query(request);
  if (!id) co_return http::error_reply(http::status::bad_request, "Invalid message ID");
  try {
    if (pic_none) co_return http::error_reply(http::status::ok, "不支持图片");
    if (!channel) co_return http::error_reply(http::status::internal_server_error, no_channel);
    auto& client = state.signed_in_client();
    const auto found = co_await find_media(client, *channel, *id);
    // Any failure but a missing message is answered with its own text.
    if (found.failure && found.failure->code != api::Code::message_not_found)
      co_return http::error_reply(http::status::internal_server_error, found.failure->message);
    if (found.failure || video_of(found.message))
      co_return http::error_reply(http::status::not_found, "Message not found or is video");
    // A client that has this picture already gets 304 before anything is downloaded.
    const auto validators = found.media ? validators_of(found.media->file, found.message) : Validators{};
    if (found.media && not_modified(request, validators)) co_return not_modified_reply(validators);
    auto file = co_await download_media(store, client, found.message);
    if (!file) co_return http::error_reply(http::status::internal_server_error, "Failed to download image");
    auto reply = picture_reply(std::move(*file));
    set_validators(reply, validators);
    co_return reply;
  } catch (const std::exception& failure) {
    co_return http::error_reply(http::status::internal_server_error, failure.what());
  }
}

}  // namespace media
