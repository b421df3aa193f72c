/*
 * Turns a channel name and a query into messages or a failure. search_channel resolves the name
 * first, because the title request and the cached search both need the chat id; find_messages then
 * gets the posts through the cache and trims them to the page asked for. An exception from either
 * stage goes to failure_of, which makes it the outcome or throws it on.
 */
#include "search/channel_search.hpp"

#include "async/cancellation.hpp"
#include "telegram/chats.hpp"
#include "telegram/fields.hpp"
#include "telegram/requests.hpp"
#include "telegram/search.hpp"

#include <spdlog/spdlog.h>

namespace search {
namespace {

// The post of a TDLib `message`, as the searches keep it.
Message message_of(const boost::json::object& message) {
  return {telegram::channel_message_id(message), message_text(message), search_text(message),
          telegram::integer_field(message, "date")};
}

async::awaitable<SearchCache::Found> find_messages(telegram::Client& client, SearchCache& cache, std::int64_t chat_id,
                                                   const ChannelQuery& query) {
  const auto search = [&]() -> async::awaitable<SearchCache::Found> {
    const auto found = co_await telegram::search_chat_messages(
        client, chat_id, query.keyword, query.count, query.before > 0 ? telegram::tdlib_message_id(query.before) : 0);
    SearchCache::Found messages{{}, found.total_count};
    messages.messages.reserve(found.messages.size());
    for (const auto& message : found.messages) messages.messages.push_back(message_of(message));
    co_return messages;
  };
  auto found = co_await cache.messages(chat_id, query.keyword, query.count, search);
  // Only messages older than `before`, whatever TDLib counts from.
  if (query.before > 0)
    std::erase_if(found.messages, [&](const Message& message) { return message.id >= query.before; });
  // total_count stays as Telegram gave it, so it can exceed the number of messages left after the
  // erase.
  co_return found;
}

// The failure being handled (inside a catch block): Telegram's or the name's as
// api::current_failure reads it; any other but cancellation is tgate's own, logged here.
api::Failure failure_of(api::Stage stage, const std::string& doing, const std::string& channel) {
  try {
    // Two levels are needed because a handler never catches what its sibling throws: the inner one
    // makes the exception current for api::current_failure, and whatever that call throws lands in
    // the outer handlers.
    try {
      throw;
    } catch (...) {
      return api::current_failure(stage, doing);
    }
  } catch (const boost::system::system_error& error) {
    // Tested before logging, so a cancelled search leaves no error line; the rethrow also leaves
    // the caller's catch block and ends search_channel.
    if (async::is_cancellation(error)) throw;
    spdlog::error("The search of channel {} failed: {}", channel, error.what());
    return {api::Code::telegram_error, error.what()};
  } catch (const std::exception& error) {
    spdlog::error("The search of channel {} failed: {}", channel, error.what());
    return {api::Code::telegram_error, error.what()};
  }
}

}  // namespace

async::awaitable<ChannelFound> search_channel(telegram::Client& client, SearchCache& cache, std::string channel,
                                              ChannelQuery query) {
  const auto doing = "the search of channel " + channel;
  std::int64_t chat_id = 0;
  try {
    chat_id = co_await telegram::resolve_channel(client, channel);
  } catch (...) {
    co_return ChannelFound{failure_of(api::Stage::resolving, doing, channel), {}, {}};
  }
  try {
    ChannelFound found;
    if (query.with_title)
      found.title = telegram::text_field(co_await client.send(telegram::requests::get_chat(chat_id)), "title");
    auto messages = co_await find_messages(client, cache, chat_id, query);
    found.messages = std::move(messages.messages);
    found.total_count = messages.total_count;
    co_return found;
  } catch (...) {
    // Starts from an empty result, so a title already fetched is dropped when the search after it
    // fails.
    co_return ChannelFound{failure_of(api::Stage::after_resolving, doing, channel), {}, {}};
  }
}

}  // namespace search
