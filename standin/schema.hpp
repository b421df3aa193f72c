#pragma once
// How TDLib reads a JSON request before it does anything else: every field must have the
// JSON type its declared type allows (an unknown field is ignored), objects of an
// abstract type must name a class of that type in "@type". A request that fails is
// answered 400 "Failed to parse JSON object as TDLib request: ...", whatever the client's
// state. The stand-in knows the classes of the requests it answers and of their fields.

#include "standin.hpp"

#include <optional>
#include <string>

namespace standin {

// Why TDLib would refuse to parse this request, or nothing when it parses.
std::optional<std::string> request_parse_error(const json::object& request);

// Requests whose text fields TDLib checks for UTF-8 before handling them (it answers 400
// "Strings must be encoded in UTF-8" otherwise).
bool checks_utf8(std::string_view type);

// Whether some text anywhere in the value is not valid UTF-8.
bool has_invalid_utf8(const json::value& value);

// Requests that td_execute answers (TDLib's synchronous methods the stand-in knows).
bool is_synchronous(std::string_view type);

}  // namespace standin
