#pragma once

#include <string>
#include <string_view>

namespace signin {

// The text as a QR code for the terminal: two module rows per line in half-block
// characters, black on white whatever the terminal's theme, with a quiet zone.
std::string render_qr(std::string_view text);

}  // namespace signin
