#include "search/api_search.hpp"

#include "api/failure.hpp"

#include "search/link_pattern.hpp"
#include "search/message_text.hpp"
#include "search/title.hpp"
#include "telegram/chats.hpp"
#include "telegram/fields.hpp"
#include "telegram/requests.hpp"
#include "telegram/search.hpp"
#include "util/parse_int.hpp"
#include "util/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>
#include <vector>

namespace search {
namespace {

namespace json = boost::json;

constexpr std::int64_t default_limit = 20;
constexpr std::int64_t max_limit = 100;

struct Query {
  std::string keyword;
  std::vector<std::string> channels;
  std::int64_t limit = default_limit;
  std::int64_t before = 0;  // 0: from the newest message
  bool keyword_is_utf8 = true;
};

json::object failed(const std::string& channel, const api::Failure& failure) {
  json::object error{{"code", api::code_name(failure.code)},
                     {"message", util::repaired_utf8(failure.message)},
                     {"retry_after", nullptr}};
  if (failure.retry_after > 0) error["retry_after"] = failure.retry_after;
  return {{"channel", util::repaired_utf8(channel)}, {"ok", false}, {"error", std::move(error)}};
}

json::object message_entry(const Message& message) {
  json::array links;
  for (auto link : find_links(message.search_text))
    if (std::find(links.begin(), links.end(), json::value(link)) == links.end()) links.emplace_back(link);
  return {{"id", message.id},
          {"date", message.date},
          {"title", extract_movie_description(message.text).title},
          {"links", std::move(links)}};
}

// The messages of one channel's search: through the shared search cache for a first page
// (the same Telegram requests as GET /), directly for older pages. One more message than
// asked for tells whether there is a next page.
async::awaitable<std::vector<Message>> find_messages(telegram::Client& client, SearchCache& cache, std::int64_t chat_id,
                                                     const Query& query) {
  const auto search = [&]() -> async::awaitable<SearchCache::Messages> {
    const auto found =
        co_await telegram::search_chat_messages(client, chat_id, query.keyword, query.limit + 1,
                                                query.before > 0 ? telegram::tdlib_message_id(query.before) : 0);
    SearchCache::Messages messages;
    for (const auto& message : found)
      messages.push_back({telegram::channel_message_id(message), message_text(message), search_text(message),
                          telegram::integer_field(message, "date")});
    co_return messages;
  };
  // (Not a conditional expression: GCC 12 miscompiles co_await inside one.)
  std::vector<Message> messages;
  if (query.before > 0)
    messages = co_await search();
  else
    messages = co_await cache.messages(chat_id, query.keyword, query.limit + 1, search);
  // Only messages older than `before`, whatever TDLib counts from.
  if (query.before > 0) std::erase_if(messages, [&](const Message& message) { return message.id >= query.before; });
  co_return messages;
}

async::awaitable<json::object> search_one(telegram::Client& client, SearchCache& cache, const Query& query,
                                          std::string channel) {
  if (!query.keyword_is_utf8) co_return failed(channel, {api::Code::invalid_keyword, "the keyword is not UTF-8"});
  std::int64_t chat_id = 0;
  try {
    chat_id = co_await telegram::resolve_channel(client, channel);
  } catch (...) {
    co_return failed(channel, api::current_failure(api::Stage::resolving, "the resolution of channel " + channel));
  }
  try {
    const auto chat = co_await client.send(telegram::requests::get_chat(chat_id));
    auto messages = co_await find_messages(client, cache, chat_id, query);
    json::value next_before = nullptr;
    if (static_cast<std::int64_t>(messages.size()) > query.limit) {
      messages.resize(static_cast<std::size_t>(query.limit));
      next_before = messages.back().id;
    }
    json::array entries;
    for (const auto& message : messages) entries.emplace_back(message_entry(message));
    co_return json::object{{"channel", util::repaired_utf8(channel)},
                           {"ok", true},
                           {"title", telegram::text_field(chat, "title")},
                           {"messages", std::move(entries)},
                           {"next_before", next_before}};
  } catch (...) {
    co_return failed(channel, api::current_failure(api::Stage::after_resolving, "the search of channel " + channel));
  }
}

// Reads the query; a message for the problem answer when it is not usable.
std::optional<std::string> read_query(const http::Request& request, Query& query) {
  query.keyword = request.param("keyword").value_or("");
  query.channels = request.params("channel");
  std::erase(query.channels, std::string());
  if (query.keyword.empty()) return "keyword is missing or empty";
  if (query.channels.empty()) return "no channel given (channel=NAME, once per channel)";
  query.keyword_is_utf8 = util::valid_utf8(query.keyword);
  if (auto text = request.param("limit")) {
    const auto limit = util::parse_int(*text);
    if (!limit || *limit < 1 || *limit > max_limit) return "limit must be a whole number from 1 to 100";
    query.limit = *limit;
  }
  if (auto text = request.param("before")) {
    const auto before = util::parse_int(*text);
    if (!before || *before < 1) return "before must be a message id (a whole number from 1)";
    query.before = *before;
  }
  return std::nullopt;
}

}  // namespace

async::awaitable<http::Reply> api_search(const http::Request& request, const signin::State& state, SearchCache& cache) {
  Query query;
  if (auto problem = read_query(request, query))
    co_return api::problem({api::Code::bad_request, *problem}, "Bad search request");
  if (!state.clientStatic) co_return api::not_signed_in();
  auto& client = *state.clientStatic;
  auto executor = co_await asio::this_coro::executor;
  using Search = decltype(asio::co_spawn(executor, search_one(client, cache, query, {}), asio::deferred));
  std::vector<Search> searches;
  for (const auto& channel : query.channels)
    searches.push_back(asio::co_spawn(executor, search_one(client, cache, query, channel), asio::deferred));
  auto [order, failures, results] = co_await asio::experimental::make_parallel_group(std::move(searches))
                                        .async_wait(asio::experimental::wait_for_all(), async::use_awaitable);
  json::array channels;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (failures[i]) {
      // Not one of the known failures: a fault worth its log line, answered as Telegram's.
      // A request cancelled because its client went away has nobody to answer.
      try {
        std::rethrow_exception(failures[i]);
      } catch (const boost::system::system_error& error) {
        if (error.code() == asio::error::operation_aborted) throw;
        spdlog::error("The search of channel {} failed: {}", query.channels[i], error.what());
        channels.emplace_back(failed(query.channels[i], {api::Code::telegram_error, error.what()}));
      } catch (const std::exception& error) {
        spdlog::error("The search of channel {} failed: {}", query.channels[i], error.what());
        channels.emplace_back(failed(query.channels[i], {api::Code::telegram_error, error.what()}));
      }
      continue;
    }
    channels.emplace_back(std::move(results[i]));
  }
  json::object body{{"keyword", util::repaired_utf8(query.keyword)}, {"channels", std::move(channels)}};
  co_return http::json_reply(http::status::ok, json::serialize(body));
}

}  // namespace search
