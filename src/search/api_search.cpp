#include "search/api_search.hpp"

#include "api/failure.hpp"
#include "metrics/metrics.hpp"

#include "async/race.hpp"
#include "search/channel_search.hpp"
#include "search/link_pattern.hpp"
#include "search/message_text.hpp"
#include "search/title.hpp"
#include "telegram/chats.hpp"
#include "util/parse_digits.hpp"
#include "util/utf8.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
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
  std::int64_t timeout_ms = 0;  // 0: none but Telegram's own (TGATE_TELEGRAM_TIMEOUT)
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

// A found channel's entry, from either source: one message more than `limit` was asked
// for, which tells whether there is a next page.
json::object found_entry(const std::string& channel, std::string_view source, std::string title,
                         std::vector<Message> messages, std::int64_t limit) {
  json::value next_before = nullptr;
  if (static_cast<std::int64_t>(messages.size()) > limit) {
    messages.resize(static_cast<std::size_t>(limit));
    next_before = messages.back().id;
  }
  json::array entries;
  for (const auto& message : messages) entries.emplace_back(message_entry(message));
  return json::object{{"channel", util::repaired_utf8(channel)},
                      {"ok", true},
                      {"source", source},
                      {"title", std::move(title)},
                      {"messages", std::move(entries)},
                      {"next_before", next_before}};
}

// The channel's entry from the local index, or nothing when it does not answer for it.
async::awaitable<std::optional<json::object>> from_index(const LocalSearch* local, const Query& query,
                                                         const std::string& channel) {
  if (!local || !*local || query.source == Source::telegram) co_return std::nullopt;
  auto answer = co_await (*local)(channel, query.keyword, query.limit + 1, query.before);
  if (!answer) co_return std::nullopt;
  metrics::channel_search("index");
  co_return found_entry(channel, "index", std::move(answer->title), std::move(answer->messages), query.limit);
}

async::awaitable<json::object> search_one(telegram::Client& client, SearchCache& cache, const Query& query,
                                          std::string channel, const LocalSearch* local) {
  if (!query.keyword_is_utf8) co_return failed(channel, {api::Code::invalid_keyword, "the keyword is not UTF-8"});
  if (auto entry = co_await from_index(local, query, channel)) co_return std::move(*entry);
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
  auto entry = found_entry(channel, "telegram", std::move(found.title), std::move(found.messages), query.limit);
  entry["total_count"] = found.total_count;
  co_return entry;
}

// Completes at `deadline` (cancelled: at once, which is no error).
async::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  async::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait();
}

// The largest flood wait among the channels that failed with one; 0 when none did.
std::int64_t largest_flood_wait(const std::vector<std::optional<json::object>>& entries) {
  std::int64_t largest = 0;
  for (const auto& entry : entries) {
    const auto* error = entry ? entry->if_contains("error") : nullptr;
    if (!error || error->as_object().at("code").as_string() != api::code_name(api::Code::flood_wait)) continue;
    if (const auto* wait = error->as_object().if_contains("retry_after"); wait && wait->is_int64())
      largest = std::max(largest, wait->as_int64());
  }
  return largest;
}

// The same search's next page (the token stays out: a link may be logged or passed on).
// Values are encoded but for URI's unreserved characters, "+" too, which reads as a blank.
std::string next_page(const Query& query, std::int64_t next_before) {
  const auto encoded = [](std::string_view value) { return boost::urls::encode(value, boost::urls::unreserved_chars); };
  auto target = fmt::format("/api/v1/search?keyword={}&channel={}&limit={}&before={}", encoded(query.keyword),
                            encoded(query.channels.front()), query.limit, next_before);
  if (query.timeout_ms > 0) target += fmt::format("&timeout_ms={}", query.timeout_ms);
  if (query.source == Source::index) target += "&source=index";
  if (query.source == Source::telegram) target += "&source=telegram";
  return fmt::format("<{}>; rel=\"next\"", target);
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
    const auto limit = util::parse_digits(*text);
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
    const auto before = util::parse_digits(*text);
    if (!before || *before < 1 || *before > telegram::max_channel_message_id)
      return fmt::format("before must be a message id (a whole number from 1 to {})", telegram::max_channel_message_id);
    query.before = *before;
  }
  if (auto text = request.param("timeout_ms")) {
    const auto timeout = util::parse_digits(*text);
    if (!timeout || *timeout < 1) return "timeout_ms must be a whole number of milliseconds from 1";
    query.timeout_ms = *timeout;
  }
  return std::nullopt;
}

}  // namespace

// GCC 12 takes the coroutine frames Asio allocates and frees with its own operators for a
// mismatch here (a false positive of -Wmismatched-new-delete on coroutines).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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
  std::vector<std::optional<json::object>> results(distinct.names.size());
  auto all = run_bounded<bool>(searches, distinct.names.size(), [&](std::size_t i) -> async::awaitable<bool> {
    results[i] = co_await search_one(client, this_request, query, distinct.names[i], &searches.local);
    co_return true;
  });
  if (query.timeout_ms > 0) {
    // At most Telegram's own time; the searches still under way then are cancelled.
    const auto limit =
        std::min<std::chrono::milliseconds>(std::chrono::milliseconds(query.timeout_ms), client.request_timeout());
    co_await async::unless(std::move(all), sleep_until(std::chrono::steady_clock::now() + limit));
    for (std::size_t i = 0; i < results.size(); ++i)
      if (!results[i])
        results[i] = failed(distinct.names[i], {api::Code::deadline_exceeded,
                                                fmt::format("not done within timeout_ms ({} ms)", limit.count())});
  } else {
    co_await std::move(all);
  }
  json::array channels;
  channels.reserve(query.channels.size());
  for (const auto index : distinct.index_of) channels.emplace_back(*results[index]);
  json::object body{{"keyword", util::repaired_utf8(query.keyword)}, {"channels", std::move(channels)}};
  auto reply = http::json_reply(http::status::ok, json::serialize(body));
  if (const auto wait = largest_flood_wait(results); wait > 0)
    reply.message.set(http::field::retry_after, std::to_string(wait));
  if (query.channels.size() == 1)
    if (const auto* next = results.front()->if_contains("next_before"); next && next->is_int64())
      reply.message.set(http::field::link, next_page(query, next->as_int64()));
  co_return reply;
}

#pragma GCC diagnostic pop

}  // namespace search
