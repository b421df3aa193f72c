#pragma once
// X-Request-Id: the id that ties a request's answer to its log lines and problem.

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// The longest X-Request-Id taken as it is.
constexpr std::size_t max_request_id_length = 128;

// Whether a client's X-Request-Id is taken: 1 to 128 of URI's unreserved characters
// (letters, digits, "-", ".", "_", "~"), so that it can go into a log line, a header and a
// problem's `instance` (a URI reference) as it is.
bool acceptable_request_id(std::string_view id);

// The client's id when acceptable, else a new one (32 random hex digits).
std::string request_id(std::string_view given);

}  // namespace http
