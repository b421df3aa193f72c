#include "search/api_search.hpp"

#include "search/link_pattern.hpp"
#include "search/message_text.hpp"
#include "search/title.hpp"
#include "telegram/chats.hpp"
#include "telegram/error.hpp"
#include "telegram/fields.hpp"
#include "telegram/flood_wait.hpp"
#include "telegram/requests.hpp"
#include "telegram/search.hpp"
#include "util/parse_int.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <spdlog/spdlog.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <string>
#include <vector>

namespace search {
namespace {

namespace json = boost::json;

constexpr std::int64_t default_limit = 20;
constexpr std::int64_t max_limit = 100;
// Before the sign-in has published its client, callers try again this much later.
constexpr int retry_after_sign_in_s = 5;

// The closed set of reasons a channel's search fails, with their codes.
enum class Failure { channel_not_found, not_a_channel, flood_wait, telegram_timeout, telegram_error, invalid_keyword };

std::string_view code_of(Failure failure) {
  switch (failure) {
    case Failure::channel_not_found:
      return "channel_not_found";
    case Failure::not_a_channel:
      return "not_a_channel";
    case Failure::flood_wait:
      return "flood_wait";
    case Failure::telegram_timeout:
      return "telegram_timeout";
    case Failure::telegram_error:
      return "telegram_error";
    case Failure::invalid_keyword:
      return "invalid_keyword";
  }
  return "telegram_error";
}

struct Query {
  std::string keyword;
  std::vector<std::string> channels;
  std::int64_t limit = default_limit;
  std::int64_t before = 0;  // 0: from the newest message
  bool keyword_is_utf8 = true;
};

bool valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// The text as JSON can carry it: each byte that begins no well-formed UTF-8 character
// becomes U+FFFD.
std::string repaired_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::string out;
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0)
      out += "\uFFFD";
    else
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

json::object failed(const std::string& channel, Failure failure, std::string_view message,
                    std::int64_t retry_after = 0) {
  json::object error{{"code", code_of(failure)}, {"message", repaired_utf8(message)}, {"retry_after", nullptr}};
  if (retry_after > 0) error["retry_after"] = retry_after;
  return {{"channel", repaired_utf8(channel)}, {"ok", false}, {"error", std::move(error)}};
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

// Where a channel's search failed: a TDLib refusal while resolving its name means the
// name leads nowhere; the same refusal of the search itself is Telegram's.
enum class Stage { resolving, searching };

// The answer for the failure being handled (call it inside a catch block). Failures of
// other kinds, cancellation among them, go on up.
json::object failure_in(Stage stage, const std::string& channel) {
  try {
    throw;
  } catch (const telegram::NotAChannel& error) {
    return failed(channel, Failure::not_a_channel, error.what());
  } catch (const telegram::ChannelNotFound& error) {
    return failed(channel, Failure::channel_not_found, error.what());
  } catch (const telegram::TelegramTimeout& error) {
    return failed(channel, Failure::telegram_timeout, error.what());
  } catch (const telegram::TdError& error) {
    telegram::warn_if_flood_wait(
        error, (stage == Stage::resolving ? "the resolution of channel " : "the search of channel ") + channel);
    if (error.kind == telegram::ErrorKind::flood_wait)
      return failed(channel, Failure::flood_wait, error.what(), error.retry_after);
    const bool no_such_name =
        error.kind == telegram::ErrorKind::bad_request || error.kind == telegram::ErrorKind::not_found;
    return failed(channel,
                  stage == Stage::resolving && no_such_name ? Failure::channel_not_found : Failure::telegram_error,
                  error.what());
  }
}

async::awaitable<json::object> search_one(telegram::Client& client, SearchCache& cache, const Query& query,
                                          std::string channel) {
  if (!query.keyword_is_utf8) co_return failed(channel, Failure::invalid_keyword, "the keyword is not UTF-8");
  std::int64_t chat_id = 0;
  try {
    chat_id = co_await telegram::resolve_channel(client, channel);
  } catch (...) {
    co_return failure_in(Stage::resolving, channel);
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
    co_return json::object{{"channel", repaired_utf8(channel)},
                           {"ok", true},
                           {"title", telegram::text_field(chat, "title")},
                           {"messages", std::move(entries)},
                           {"next_before", next_before}};
  } catch (...) {
    co_return failure_in(Stage::searching, channel);
  }
}

// Reads the query; a message for the problem answer when it is not usable.
std::optional<std::string> read_query(const http::Request& request, Query& query) {
  query.keyword = request.param("keyword").value_or("");
  query.channels = request.params("channel");
  std::erase(query.channels, std::string());
  if (query.keyword.empty()) return "keyword is missing or empty";
  if (query.channels.empty()) return "no channel given (channel=NAME, once per channel)";
  query.keyword_is_utf8 = valid_utf8(query.keyword);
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
    co_return http::problem_reply(http::status::bad_request, "Bad search request", *problem);
  if (!state.clientStatic) {
    auto reply = http::problem_reply(http::status::service_unavailable, "Not signed in",
                                     "the Telegram account is not signed in yet");
    reply.message.set(http::field::retry_after, std::to_string(retry_after_sign_in_s));
    co_return reply;
  }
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
        channels.emplace_back(failed(query.channels[i], Failure::telegram_error, error.what()));
      } catch (const std::exception& error) {
        spdlog::error("The search of channel {} failed: {}", query.channels[i], error.what());
        channels.emplace_back(failed(query.channels[i], Failure::telegram_error, error.what()));
      }
      continue;
    }
    channels.emplace_back(std::move(results[i]));
  }
  json::object body{{"keyword", repaired_utf8(query.keyword)}, {"channels", std::move(channels)}};
  co_return http::json_reply(http::status::ok, json::serialize(body));
}

}  // namespace search
