#pragma once
// UTF-8 as JSON needs it: request parameters and Telegram's texts may hold any bytes.

#include <string>
#include <string_view>

namespace util {

// Whether every byte of `text` belongs to a well-formed UTF-8 character.
bool valid_utf8(std::string_view text);

// The text as JSON can carry it: each byte that begins no well-formed UTF-8 character
// becomes U+FFFD.
std::string repaired_utf8(std::string_view text);

}  // namespace util
