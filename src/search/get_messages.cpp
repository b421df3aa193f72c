#include "search/get_messages.hpp"

#include "search/message_text.hpp"
#include "search/result_text.hpp"
#include "telegram/chats.hpp"
#include "telegram/search.hpp"

#include <spdlog/spdlog.h>

namespace search {
namespace {

async::awaitable<std::string> search_channel(const signin::State& state, bool pic, std::int64_t count,
                                             const std::string& keyword, const std::string& channel_name) {
  // Throws before the sign-in has published the client; once published it is never replaced.
  auto& client = state.signed_in_client();
  const auto found = co_await telegram::search_channel(client, channel_name, keyword, count);
  std::vector<Message> messages;
  messages.reserve(found.size());
  for (const auto& message : found)
    messages.push_back({telegram::channel_message_id(message), message_text(message), search_text(message)});
  co_return get_all_messages_text(pic, channel_name, messages);
}

}  // namespace

async::awaitable<std::string> get_messages(const signin::State& state, bool pic, std::int64_t count,
                                           std::string keyword, std::string channel_name) {
  spdlog::info("开始处理请求: channelUsernames={}, keyword={}", channel_name, keyword);
  try {
    co_return co_await search_channel(state, pic, count, keyword, channel_name);
  } catch (const std::exception& error) {
    spdlog::error("获取消息时出错: {}", error.what());
  } catch (...) {
    spdlog::error("获取消息时出错: {}", "unknown error");
  }
  co_return std::string();
}

}  // namespace search
