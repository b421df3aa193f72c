#include "search/get.hpp"

#include "search/get_messages.hpp"
#include "search/request_log.hpp"
#include "search/search_query.hpp"
#include "search/searches.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdint>

namespace search {
namespace {

namespace json = boost::json;

std::string results_body(std::vector<std::string> texts) {
  json::array results;
  results.reserve(texts.size());
  for (auto& text : texts) results.emplace_back(std::move(text));
  json::object body;
  body["results"] = std::move(results);
  return json::serialize(body);
}

// Runs get_messages once for every distinct name, a few at a time (see run_bounded), and
// once for every distinct channel however it was named; the texts come back in the order
// of the names given, whatever order the searches finish in.
async::awaitable<std::vector<std::string>> search_all(const signin::State& state, Searches& searches, bool pic,
                                                      std::int64_t count, const std::string& keyword,
                                                      const std::vector<std::string>& names) {
  const auto distinct = distinct_names(names);
  SearchCache this_request(&searches.cache);
  const auto texts = co_await run_bounded<std::string>(searches, distinct.names.size(), [&](std::size_t i) {
    return get_messages(state, this_request, pic, count, keyword, distinct.names[i], &searches.local);
  });
  std::vector<std::string> answer;
  answer.reserve(names.size());
  for (const auto index : distinct.index_of) answer.push_back(texts[index]);
  co_return answer;
}

}  // namespace

async::awaitable<http::Reply> get(const http::Request& request, const signin::State& state, Searches& searches) {
  // A count that is not an integer throws, not caught here: the server answers with its
  // internal-error reply.
  const SearchQuery query = read_search_query(request);
  if (query.keyword.empty()) co_return http::error_reply(http::status::bad_request, "请提供关键词");
  if (query.channel_names.empty()) co_return http::error_reply(http::status::bad_request, "请提供频道用户名");

  const std::vector<std::string> names = channel_name_list(query.channel_names);
  if (names.size() > searches.limits.max_channels)
    co_return http::error_reply(
        http::status::bad_request,
        fmt::format("too many channel names: at most {} per request (TGATE_SEARCH_MAX_CHANNELS)",
                    searches.limits.max_channels));
  spdlog::info("开始处理请求: channelUsernames={}, keyword={}", name_list_text(names), query.keyword);
  auto texts = co_await search_all(state, searches, query.pic, query.count, query.keyword, names);
  co_return http::json_reply(http::status::ok, results_body(std::move(texts)));
}

}  // namespace search
