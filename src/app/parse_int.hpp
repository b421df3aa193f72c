#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace app {

// A decimal integer as options, query parameters and the Range header write it:
// surrounding ASCII whitespace and one leading sign are allowed. Nothing when the
// text is not such an integer or does not fit in 64 bits.
std::optional<std::int64_t> parse_int(std::string_view text);

}  // namespace app
