#pragma once

#include <string>
#include <string_view>

namespace signin {

// The text as a QR code for the terminal: two module rows per line in half-block
// characters, light modules drawn solid so it scans on dark terminals, with a quiet zone.
std::string render_qr(std::string_view text);

}  // namespace signin
