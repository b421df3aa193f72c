#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace app {

// A decimal integer as options, query parameters and the Range header write it:
// surrounding ASCII whitespace and one leading sign are allowed. Nothing bounds these
// integers, so one beyond 64 bits saturates to the largest (or smallest) value, which no
// port, message id or byte offset reaches. Nothing when the text is not an integer.
std::optional<std::int64_t> parse_int(std::string_view text);

}  // namespace app
