#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace util {

// A decimal integer as options, query parameters, the Range header and TDLib's 64-bit
// string fields write it: surrounding ASCII whitespace and one leading sign are allowed.
// Nothing bounds these integers, so one beyond 64 bits saturates to the largest (or
// smallest) value, which no port, message id or byte offset reaches. Nothing when the
// text is not an integer ("12abc" is not).
std::optional<std::int64_t> parse_int(std::string_view text);

}  // namespace util
