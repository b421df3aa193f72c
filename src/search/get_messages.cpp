#include "search/get_messages.hpp"

#include "search/message_text.hpp"
#include "search/result_text.hpp"
#include "telegram/chats.hpp"
#include "telegram/error.hpp"
#include "telegram/fields.hpp"
#include "telegram/flood_wait.hpp"
#include "telegram/search.hpp"

#include <spdlog/spdlog.h>
#include <boost/system/system_error.hpp>

namespace search {
namespace {

async::awaitable<std::string> search_channel(const signin::State& state, SearchCache& cache, bool pic,
                                             std::int64_t count, const std::string& keyword,
                                             const std::string& channel_name) {
  // Throws before the sign-in has published the client; once published it is never replaced.
  auto& client = state.signed_in_client();
  try {
    const auto chat_id = co_await telegram::resolve_channel(client, channel_name);
    const auto messages =
        co_await cache.messages(chat_id, keyword, count, [&]() -> async::awaitable<SearchCache::Messages> {
          const auto found = co_await telegram::search_chat_messages(client, chat_id, keyword, count);
          SearchCache::Messages messages;
          messages.reserve(found.size());
          for (const auto& message : found)
            messages.push_back({telegram::channel_message_id(message), message_text(message), search_text(message),
                                telegram::integer_field(message, "date")});
          co_return messages;
        });
    co_return get_all_messages_text(pic, channel_name, messages);
  } catch (const telegram::TdError& error) {
    telegram::warn_if_flood_wait(error, "the search of channel " + channel_name);
    throw;
  }
}

}  // namespace

async::awaitable<std::string> get_messages(const signin::State& state, SearchCache& cache, bool pic, std::int64_t count,
                                           std::string keyword, std::string channel_name) {
  spdlog::info("开始处理请求: channelUsernames={}, keyword={}", channel_name, keyword);
  try {
    co_return co_await search_channel(state, cache, pic, count, keyword, channel_name);
  } catch (const boost::system::system_error& error) {
    // Cancelled because the request's client went away: no failure of the channel, and
    // nobody reads its text.
    if (error.code() == asio::error::operation_aborted) throw;
    spdlog::error("获取消息时出错: {}", error.what());
  } catch (const std::exception& error) {
    spdlog::error("获取消息时出错: {}", error.what());
  } catch (...) {
    spdlog::error("获取消息时出错: {}", "unknown error");
  }
  co_return std::string();
}

}  // namespace search
