#include "search/get_messages.hpp"

#include "metrics/metrics.hpp"
#include "search/channel_search.hpp"
#include "search/result_text.hpp"

#include <spdlog/spdlog.h>

namespace search {
namespace {

constexpr const char* not_signed_in = "Telegram client is not signed in yet";

}  // namespace

async::awaitable<std::string> get_messages(const signin::State& state, SearchCache& cache, bool pic, std::int64_t count,
                                           std::string keyword, std::string channel_name, const LocalSearch* local) {
  spdlog::info("开始处理请求: channelUsernames={}, keyword={}", channel_name, keyword);
  if (local && *local && count > 0) {
    if (auto answer = co_await (*local)(channel_name, keyword, count, 0)) {
      metrics::channel_search("index");
      co_return get_all_messages_text(pic, channel_name, answer->messages);
    }
  }
  // Before the sign-in has published the client (once published it is never replaced).
  if (!state.clientStatic) {
    spdlog::error("获取消息时出错: {}", not_signed_in);
    co_return std::string();
  }
  // (A named query: GCC 12 destroys a braced temporary passed to a coroutine twice.)
  metrics::channel_search("telegram");
  ChannelQuery query{keyword, count};
  const auto found = co_await search_channel(*state.clientStatic, cache, channel_name, std::move(query));
  if (found.failure) {
    spdlog::error("获取消息时出错: {}", found.failure->message);
    co_return std::string();
  }
  co_return get_all_messages_text(pic, channel_name, found.messages);
}

}  // namespace search
