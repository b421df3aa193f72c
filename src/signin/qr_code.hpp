#pragma once

#include <string>
#include <string_view>

namespace signin {

// The text as a QR code for the terminal: two module rows per line in half-block
// characters, black on white whatever the terminal's theme, with a quiet zone.
std::string render_qr(std::string_view text);

// The text as a QR code in SVG: black modules on a white square with a quiet zone, one
// unit per module, to be scaled by whoever shows it.
std::string render_qr_svg(std::string_view text);

}  // namespace signin
