#pragma once
// TDLib's file operations: the file object, and the calls that download, measure, cancel
// and delete a file's local copy.

#include "async/asio.hpp"
#include "telegram/client.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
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
  std::int64_t downloaded_size = 0;         // bytes of all parts on disk (the whole size once completed)
  std::string unique_id;                    // Telegram's id of the file's content, the same for every account
};

FileState file_state(const json::object& file);

// downloadFile: a synchronous call answers when the window [offset, offset + limit) is on
// disk (limit 0: up to the end) and throws when it fails or another window replaces it;
// otherwise the answer is the state at once.
async::awaitable<FileState> download_file(Client& client, std::int32_t file_id, std::int64_t offset, std::int64_t limit,
                                          bool synchronous);
// The whole file, downloaded synchronously: waits as long as bytes keep arriving, and
// cancels the download and throws TelegramTimeout when none has come for the client's
// request timeout.
async::awaitable<FileState> download_whole_file(Client& client, std::int32_t file_id);
// getFile: the file as TDLib has it now (TDLib answers without asking Telegram).
async::awaitable<FileState> get_file(Client& client, std::int32_t file_id);
// getFileDownloadedPrefixSize: bytes on disk from `offset` on without a gap.
async::awaitable<std::int64_t> downloaded_prefix_size(Client& client, std::int32_t file_id, std::int64_t offset);
// cancelDownloadFile, also when the download has started.
async::awaitable<void> cancel_download(Client& client, std::int32_t file_id);
// deleteFile: removes the local copy (whole or partial) from TDLib's files directory.
async::awaitable<void> delete_file(Client& client, std::int32_t file_id);

}  // namespace telegram
