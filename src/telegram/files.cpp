#include "telegram/files.hpp"

#include "telegram/fields.hpp"

namespace telegram {
namespace {

// TDLib downloads parts with higher priorities first (1..32); a player is waiting.
constexpr int download_priority = 32;

json::object download_request(std::int32_t file_id, std::int64_t offset, std::int64_t limit, bool synchronous) {
  return {{"@type", "downloadFile"}, {"file_id", file_id}, {"priority", download_priority},
          {"offset", offset},        {"limit", limit},     {"synchronous", synchronous}};
}

json::object get_file_request(std::int32_t file_id) { return {{"@type", "getFile"}, {"file_id", file_id}}; }

json::object prefix_request(std::int32_t file_id, std::int64_t offset) {
  return {{"@type", "getFileDownloadedPrefixSize"}, {"file_id", file_id}, {"offset", offset}};
}

json::object cancel_request(std::int32_t file_id) {
  return {{"@type", "cancelDownloadFile"}, {"file_id", file_id}, {"only_if_pending", false}};
}

json::object delete_request(std::int32_t file_id) { return {{"@type", "deleteFile"}, {"file_id", file_id}}; }

}  // namespace

async::awaitable<FileState> download_file(Client& client, std::int32_t file_id, std::int64_t offset, std::int64_t limit,
                                          bool synchronous) {
  co_return file_state(co_await client.send(download_request(file_id, offset, limit, synchronous)));
}

async::awaitable<FileState> get_file(Client& client, std::int32_t file_id) {
  co_return file_state(co_await client.send(get_file_request(file_id)));
}

async::awaitable<std::int64_t> downloaded_prefix_size(Client& client, std::int32_t file_id, std::int64_t offset) {
  co_return integer_field(co_await client.send(prefix_request(file_id, offset)), "size");
}

async::awaitable<void> cancel_download(Client& client, std::int32_t file_id) {
  co_await client.send(cancel_request(file_id));
}

async::awaitable<void> delete_file(Client& client, std::int32_t file_id) {
  co_await client.send(delete_request(file_id));
}

}  // namespace telegram
