/*
 * Builds a Post from one TDLib message, separating what is shown from what keywords are matched
 * against. The full text is copied to searchable before text is cut down to its title, and URL
 * targets are appended to searchable last, so they can neither affect the title nor appear in the
 * shown text.
 */
#include "indexing/post_of.hpp"

#include "search/link_pattern.hpp"
#include "search/message_text.hpp"
#include "search/title.hpp"
#include "telegram/chats.hpp"
#include "telegram/fields.hpp"

namespace indexing {
namespace {

using telegram::array_field;
using telegram::object_field;
using telegram::text_field;

// Returns a pointer into the message, not a copy; null when the content has neither field, and
// text wins over caption.
const boost::json::object* formatted_text(const boost::json::object& message) {
  const auto* content = object_field(message, "content");
  if (!content) return nullptr;
  if (const auto* text = object_field(*content, "text")) return text;
  return object_field(*content, "caption");
}

}  // namespace

Post post_of(const boost::json::object& message) {
  Post post;
  post.id = telegram::channel_message_id(message);
  post.date = telegram::integer_field(message, "date");
  post.album = telegram::integer_field(message, "media_album_id");
  post.text = search::message_text(message);
  const std::string whole = search::search_text(message);
  for (const auto link : search::find_links(whole)) {
    post.links += link;
    post.links += '\n';
  }
  // Must come before text is replaced below, or keywords would match only the title.
  post.searchable = post.text;
  // The answers read only the title from the text: keep just what gives the same title
  // (the searchable text is kept, folded, beside it), or the text itself when that would
  // read otherwise.
  const auto title = search::extract_movie_description(post.text).title;
  // A title X gives "名称：X 描述："; a title of a single space gives an empty string.
  std::string compact = title == " " ? std::string() : "名称：" + title + " 描述：";
  // Parsing the short form again proves it yields the same title; on any difference the full text
  // stays.
  if (search::extract_movie_description(compact).title == title) post.text = std::move(compact);
  if (const auto* formatted = formatted_text(message))
    if (const auto* entities = array_field(*formatted, "entities"))
      for (const auto& entity : *entities) {
        const auto* type = entity.is_object() ? object_field(entity.as_object(), "type") : nullptr;
        if (type && text_field(*type, "@type") == "textEntityTypeTextUrl")
          post.searchable += "\n" + text_field(*type, "url");
      }
  if (const auto* markup = object_field(message, "reply_markup"))
    if (const auto* rows = array_field(*markup, "rows"))
      for (const auto& row : *rows) {
        // A malformed row or button is skipped and the others still count.
        if (!row.is_array()) continue;
        for (const auto& button : row.as_array()) {
          const auto* type = button.is_object() ? object_field(button.as_object(), "type") : nullptr;
          if (type && text_field(*type, "@type") == "inlineKeyboardButtonTypeUrl")
            post.searchable += "\n" + text_field(*type, "url");
        }
      }
  return post;
}

}  // namespace indexing
