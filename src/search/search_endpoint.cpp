/*
 * Answers a search over one or more channels with a JSON object whose "results" array holds a text
 * per channel name. The handler reads the parameters, refuses an empty keyword or channel list
 * with a 400 reply and splits the names at commas. It then starts one get_messages coroutine per
 * name, waits for them all and serializes their texts in the order of the names.
 */
#include "search/search_endpoint.hpp"

#include "app/parse_int.hpp"
#include "app/split.hpp"
#include "search/get_messages.hpp"
#include "search/request_log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <spdlog/spdlog.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace search {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

constexpr std::int64_t default_count = 4;
constexpr std::array<std::string_view, 3> pic_on_values = {"true", "1", "yes"};

std::int64_t count_of(const app::Request& request) {
  auto text = request.param("count");
  if (!text) return default_count;
  auto count = app::parse_int(*text);
  // Not caught here: the server answers with its internal-error reply.
  if (!count) throw std::invalid_argument("count is not an integer: " + *text);
  return *count;
}

bool pic_of(const app::Request& request) {
  // An absent pic reads as "false". Only ASCII letters are folded, so "YES" becomes "yes" and
  // counts as on, while a text outside the list, such as "on", counts as off.
  std::string text = request.param("pic").value_or("false");
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto on : pic_on_values)
    if (text == on) return true;
  return false;
}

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
asio::awaitable<std::vector<std::string>> search_all(bool pic, std::int64_t count, const std::string& keyword,
                                                     const std::vector<std::string>& names) {
  auto executor = co_await asio::this_coro::executor;
  using Search = decltype(asio::co_spawn(executor, get_messages(pic, count, keyword, names.front()), asio::deferred));
  std::vector<Search> searches;
  searches.reserve(names.size());
  // With asio::deferred nothing runs yet: the parallel group below starts the searches. `keyword`
  // and `names` outlive them, since the calling coroutine stays suspended until the group is done.
  for (const auto& name : names)
    searches.push_back(asio::co_spawn(executor, get_messages(pic, count, keyword, name), asio::deferred));
  // wait_for_all lets the other searches finish when one throws, so a failure is rethrown only
  // after each has ended.
  auto [order, failures, texts] =
      co_await asio::experimental::make_parallel_group(std::move(searches))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // get_messages catches its own failures; anything left is a bug worth the 500 answer.
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
  // `texts` is a structured binding, which co_return does not move by itself; without std::move
  // the vector would be copied.
  co_return std::move(texts);
}

}  // namespace

asio::awaitable<app::Reply> get(const app::Request& request) {
  const std::string keyword = request.param("keyword").value_or("");
  const std::string channel_names = request.param("channelUsername").value_or("");
  // pic and count are read before the checks below, so a count that is not an integer throws even
  // when the keyword is missing too.
  const bool pic = pic_of(request);
  const std::int64_t count = count_of(request);
  if (keyword.empty()) co_return app::error_reply(app::http::status::bad_request, "请提供关键词");
  if (channel_names.empty()) co_return app::error_reply(app::http::status::bad_request, "请提供频道用户名");

  std::vector<std::string> names;
  for (auto name : app::split(channel_names, ',')) names.emplace_back(name);
  spdlog::info("开始处理请求: channelUsernames={}, keyword={}", name_list_text(names), keyword);
  auto texts = co_await search_all(pic, count, keyword, names);
  co_return app::json_reply(app::http::status::ok, results_body(std::move(texts)));
}

}  // namespace search
