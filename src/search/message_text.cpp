#include "search/message_text.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <initializer_list>
#include <string_view>

namespace search {
namespace {

constexpr std::array<std::string_view, 6> captioned_types = {"messagePhoto",     "messageVideo", "messageDocument",
                                                             "messageAnimation", "messageAudio", "messageVoiceNote"};

// The string at `path` of nested objects below `object`, or empty.
std::string_view string_at(const boost::json::object& object, std::initializer_list<std::string_view> path) {
  const boost::json::object* current = &object;
  const boost::json::value* value = nullptr;
  for (std::string_view key : path) {
    if (!current) return {};
    value = current->if_contains(key);
    if (!value) return {};
    current = value->if_object();
  }
  const boost::json::string* text = value ? value->if_string() : nullptr;
  return text ? std::string_view(*text) : std::string_view();
}

void render_scalars(const boost::json::value& value, std::string& out) {
  switch (value.kind()) {
    case boost::json::kind::object:
      for (const auto& field : value.get_object()) render_scalars(field.value(), out);
      return;
    case boost::json::kind::array:
      for (const auto& element : value.get_array()) render_scalars(element, out);
      return;
    case boost::json::kind::string:
      out += value.get_string();
      break;
    case boost::json::kind::int64:
      out += std::to_string(value.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(value.get_uint64());
      break;
    case boost::json::kind::double_:
      out += boost::json::serialize(value);
      break;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::null:
      return;
  }
  out += '\n';
}

}  // namespace

std::string message_text(const boost::json::object& message) {
  const std::string_view type = string_at(message, {"content", "@type"});
  if (type == "messageText") return std::string(string_at(message, {"content", "text", "text"}));
  for (std::string_view captioned : captioned_types)
    if (type == captioned) return std::string(string_at(message, {"content", "caption", "text"}));
  return {};
}

// The search text is the message's plain rendering: every string, number and boolean
// of the JSON object, depth first in field order, each unescaped on its own line (no
// keys, nulls skipped), so links behind text-URL entities, link previews and buttons
// are searched too.
std::string search_text(const boost::json::object& message) {
  std::string out;
  for (const auto& field : message) render_scalars(field.value(), out);
  return out;
}

}  // namespace search
