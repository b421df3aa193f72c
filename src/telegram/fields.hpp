#pragma once
// Reading fields of TDLib's JSON objects. TDLib writes 64-bit integers as strings and may
// leave optional fields out, so each reader gives a neutral value for what is missing or
// of another type. Nothing here inserts keys (as json::object::operator[] would).

#include "util/parse_int.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace telegram {

inline std::string text_field(const boost::json::object& object, std::string_view key) {
  auto* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// The object's "@type": what kind of TDLib object (or error) it is.
inline std::string type_of(const boost::json::object& object) { return text_field(object, "@type"); }

// A JSON number, or a decimal string as TDLib writes 64-bit integers; 0 otherwise.
inline std::int64_t integer_field(const boost::json::object& object, std::string_view key) {
  auto* value = object.if_contains(key);
  if (!value) return 0;
  if (value->is_string()) return util::parse_int(value->as_string()).value_or(0);
  boost::system::error_code error;
  const auto number = value->to_number<std::int64_t>(error);
  return error ? 0 : number;
}

inline bool flag_field(const boost::json::object& object, std::string_view key) {
  auto* value = object.if_contains(key);
  return value && value->is_bool() && value->as_bool();
}

inline const boost::json::object* object_field(const boost::json::object& object, std::string_view key) {
  auto* value = object.if_contains(key);
  return value && value->is_object() ? &value->as_object() : nullptr;
}

inline const boost::json::array* array_field(const boost::json::object& object, std::string_view key) {
  auto* value = object.if_contains(key);
  return value && value->is_array() ? &value->as_array() : nullptr;
}

}  // namespace telegram
