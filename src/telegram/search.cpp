#include "telegram/search.hpp"

#include "telegram/fields.hpp"
#include "telegram/requests.hpp"

#include <algorithm>
#include <stdexcept>

namespace telegram {

async::awaitable<FoundMessages> search_chat_messages(Client& client, std::int64_t chat_id, std::string query,
                                                     std::int64_t count, std::int64_t from_message_id) {
  FoundMessages found_messages;
  auto& messages = found_messages.messages;
  bool first_page = true;
  while (static_cast<std::int64_t>(messages.size()) < count) {
    const auto wanted = std::min(count - static_cast<std::int64_t>(messages.size()), search_page_limit);
    auto found = co_await client.send(requests::search_chat_messages(chat_id, query, from_message_id, wanted));
    auto* page = found.if_contains("messages");
    if (!page || !page->is_array()) throw std::runtime_error("TDLib gave search results without messages");
    for (auto& message : page->as_array()) {
      if (static_cast<std::int64_t>(messages.size()) == count) break;
      if (message.is_object()) messages.push_back(std::move(message.as_object()));
    }
    from_message_id = integer_field(found, "next_from_message_id");
    // TDLib names the last message as the next start even on the last page; the first
    // page's total_count says when everything there is has come, so no empty page is asked
    // for. An empty page ends the search too, so a misbehaving answer cannot loop forever.
    const auto total = integer_field(found, "total_count");
    if (first_page) found_messages.total_count = total;
    first_page = false;
    if (from_message_id == 0 || page->as_array().empty() || static_cast<std::int64_t>(messages.size()) >= total) break;
  }
  co_return found_messages;
}

}  // namespace telegram
