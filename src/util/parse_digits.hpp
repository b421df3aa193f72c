#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace util {

// A decimal integer as the API for programs reads it: ASCII digits only, no blanks, no
// sign (so "+5" and " 5" are not integers). Beyond 64 bits it saturates to the largest.
std::optional<std::int64_t> parse_digits(std::string_view text);

}  // namespace util
