#include "telegram/files.hpp"

#include "telegram/fields.hpp"
#include "telegram/requests.hpp"

namespace telegram {

async::awaitable<FileState> download_file(Client& client, std::int32_t file_id, std::int64_t offset, std::int64_t limit,
                                          bool synchronous) {
  co_return file_state(co_await client.send(requests::download_file(file_id, offset, limit, synchronous)));
}

async::awaitable<FileState> get_file(Client& client, std::int32_t file_id) {
  co_return file_state(co_await client.send(requests::get_file(file_id)));
}

async::awaitable<std::int64_t> downloaded_prefix_size(Client& client, std::int32_t file_id, std::int64_t offset) {
  co_return integer_field(co_await client.send(requests::get_downloaded_prefix_size(file_id, offset)), "size");
}

async::awaitable<void> cancel_download(Client& client, std::int32_t file_id) {
  co_await client.send(requests::cancel_download(file_id));
}

async::awaitable<void> delete_file(Client& client, std::int32_t file_id) {
  co_await client.send(requests::delete_file(file_id));
}

}  // namespace telegram
