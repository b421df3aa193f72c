#include "search/api_search.hpp"

#include "api/failure.hpp"
#include "metrics/metrics.hpp"

#include "search/channel_search.hpp"
#include "search/link_pattern.hpp"
#include "search/message_text.hpp"
#include "search/title.hpp"
#include "telegram/chats.hpp"
#include "util/parse_int.hpp"
#include "util/utf8.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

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
  Source source = Source::automatic;
};

json::object failed(const std::string& channel, const api::Failure& failure, std::string_view source = "telegram") {
  json::object error{{"code", api::code_name(failure.code)},
                     {"message", util::repaired_utf8(failure.message)},
                     {"retry_after", nullptr}};
  if (failure.retry_after > 0) error["retry_after"] = failure.retry_after;
  return {{"channel", util::repaired_utf8(channel)}, {"ok", false}, {"source", source}, {"error", std::move(error)}};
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

// One channel's entry of the answer. One more message than asked for tells whether there
// is a next page.
// The channel's entry from the local index, or nothing when it does not answer for it.
std::optional<json::object> from_index(const LocalSearch* local, const Query& query, const std::string& channel) {
  if (!local || !*local || query.source == Source::telegram) return std::nullopt;
  auto answer = (*local)(channel, query.keyword, query.limit + 1, query.before);
  if (!answer) return std::nullopt;
  metrics::channel_search("index");
  auto& messages = answer->messages;
  json::value next_before = nullptr;
  if (static_cast<std::int64_t>(messages.size()) > query.limit) {
    messages.resize(static_cast<std::size_t>(query.limit));
    next_before = messages.back().id;
  }
  json::array entries;
  for (const auto& message : messages) entries.emplace_back(message_entry(message));
  return json::object{{"channel", util::repaired_utf8(channel)},
                      {"ok", true},
                      {"source", "index"},
                      {"title", std::move(answer->title)},
                      {"messages", std::move(entries)},
                      {"next_before", next_before}};
}

async::awaitable<json::object> search_one(telegram::Client& client, SearchCache& cache, const Query& query,
                                          std::string channel, const LocalSearch* local) {
  if (!query.keyword_is_utf8) co_return failed(channel, {api::Code::invalid_keyword, "the keyword is not UTF-8"});
  if (auto entry = from_index(local, query, channel)) co_return std::move(*entry);
  if (query.source == Source::index)
    co_return failed(channel,
                     {api::Code::bad_request,
                      "source=index: the local index does not answer for this channel (not indexed, or "
                      "its first backfill is not finished)"},
                     "index");
  metrics::channel_search("telegram");
  // (A named query: GCC 12 destroys a braced temporary passed to a coroutine twice.)
  ChannelQuery channel_query{query.keyword, query.limit + 1, query.before, true};
  auto found = co_await search_channel(client, cache, channel, std::move(channel_query));
  if (found.failure) co_return failed(channel, *found.failure);
  auto& messages = found.messages;
  json::value next_before = nullptr;
  if (static_cast<std::int64_t>(messages.size()) > query.limit) {
    messages.resize(static_cast<std::size_t>(query.limit));
    next_before = messages.back().id;
  }
  json::array entries;
  for (const auto& message : messages) entries.emplace_back(message_entry(message));
  co_return json::object{{"channel", util::repaired_utf8(channel)},
                         {"ok", true},
                         {"source", "telegram"},
                         {"title", std::move(found.title)},
                         {"messages", std::move(entries)},
                         {"next_before", next_before}};
}

// Reads the query; a message for the problem answer when it is not usable.
std::optional<std::string> read_query(const http::Request& request, std::size_t max_channels, Query& query) {
  query.keyword = request.param("keyword").value_or("");
  query.channels = request.params("channel");
  std::erase(query.channels, std::string());
  if (query.keyword.empty()) return "keyword is missing or empty";
  if (query.channels.empty()) return "no channel given (channel=NAME, once per channel)";
  if (query.channels.size() > max_channels)
    return fmt::format("too many channels: at most {} per request (TGATE_SEARCH_MAX_CHANNELS)", max_channels);
  query.keyword_is_utf8 = util::valid_utf8(query.keyword);
  if (auto text = request.param("limit")) {
    const auto limit = util::parse_int(*text);
    if (!limit || *limit < 1 || *limit > max_limit) return "limit must be a whole number from 1 to 100";
    query.limit = *limit;
  }
  if (auto text = request.param("source")) {
    if (*text == "auto")
      query.source = Source::automatic;
    else if (*text == "index")
      query.source = Source::index;
    else if (*text == "telegram")
      query.source = Source::telegram;
    else
      return "source must be auto, index or telegram";
  }
  if (auto text = request.param("before")) {
    const auto before = util::parse_int(*text);
    if (!before || *before < 1 || *before > telegram::max_channel_message_id)
      return fmt::format("before must be a message id (a whole number from 1 to {})", telegram::max_channel_message_id);
    query.before = *before;
  }
  return std::nullopt;
}

}  // namespace

async::awaitable<http::Reply> api_search(const http::Request& request, const signin::State& state, Searches& searches) {
  Query query;
  if (auto problem = read_query(request, searches.limits.max_channels, query))
    co_return api::problem({api::Code::bad_request, *problem});
  if (!state.clientStatic) co_return api::not_signed_in();
  auto& client = *state.clientStatic;
  // Each distinct name once, each distinct channel once, a few at a time.
  const auto distinct = distinct_names(query.channels);
  // Older pages are not kept across requests (the cache knows first pages only).
  SearchCache this_request(query.before > 0 ? nullptr : &searches.cache);
  const auto results = co_await run_bounded<json::object>(searches, distinct.names.size(), [&](std::size_t i) {
    return search_one(client, this_request, query, distinct.names[i], &searches.local);
  });
  json::array channels;
  channels.reserve(query.channels.size());
  for (const auto index : distinct.index_of) channels.emplace_back(results[index]);
  json::object body{{"keyword", util::repaired_utf8(query.keyword)}, {"channels", std::move(channels)}};
  co_return http::json_reply(http::status::ok, json::serialize(body));
}

}  // namespace search
