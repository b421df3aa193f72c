#include "search/get.hpp"

#include "search/get_messages.hpp"
#include "search/request_log.hpp"
#include "search/search_query.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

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

// Runs get_messages for every name at once on this event loop; the texts come back in
// the order of the names, whatever order the searches finish in.
async::awaitable<std::vector<std::string>> search_all(const signin::State& state, SearchCache& cache, bool pic,
                                                      std::int64_t count, const std::string& keyword,
                                                      const std::vector<std::string>& names) {
  auto executor = co_await asio::this_coro::executor;
  using Search = decltype(asio::co_spawn(executor, get_messages(state, cache, pic, count, keyword, names.front()),
                                         asio::deferred));
  std::vector<Search> searches;
  searches.reserve(names.size());
  for (const auto& name : names)
    searches.push_back(asio::co_spawn(executor, get_messages(state, cache, pic, count, keyword, name), asio::deferred));
  auto [order, failures, texts] = co_await asio::experimental::make_parallel_group(std::move(searches))
                                      .async_wait(asio::experimental::wait_for_all(), async::use_awaitable);
  // get_messages catches its own failures; anything left is a bug worth the 500 answer.
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
  co_return std::move(texts);
}

}  // namespace

async::awaitable<http::Reply> get(const http::Request& request, const signin::State& state, SearchCache& cache) {
  // A count that is not an integer throws, not caught here: the server answers with its
  // internal-error reply.
  const SearchQuery query = read_search_query(request);
  if (query.keyword.empty()) co_return http::error_reply(http::status::bad_request, "请提供关键词");
  if (query.channel_names.empty()) co_return http::error_reply(http::status::bad_request, "请提供频道用户名");

  const std::vector<std::string> names = channel_name_list(query.channel_names);
  spdlog::info("开始处理请求: channelUsernames={}, keyword={}", name_list_text(names), query.keyword);
  auto texts = co_await search_all(state, cache, query.pic, query.count, query.keyword, names);
  co_return http::json_reply(http::status::ok, results_body(std::move(texts)));
}

}  // namespace search
