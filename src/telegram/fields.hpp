#pragma once
// Reading fields of TDLib's JSON objects. TDLib writes 64-bit integers as strings and may
// leave optional fields out, so each reader gives a neutral value for what is missing.

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace telegram {

inline std::string text_field(const boost::json::object& object, std::string_view key) {
  auto* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

inline std::int64_t integer_field(const boost::json::object& object, std::string_view key) {
  auto* value = object.if_contains(key);
  if (!value) return 0;
  if (value->is_string()) {
    std::int64_t number = 0;
    const auto& text = value->as_string();
    try {
      number = std::stoll(std::string(text));
    } catch (const std::exception&) {
    }
    return number;
  }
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

}  // namespace telegram
