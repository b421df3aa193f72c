#include "signin/qr_code.hpp"

#include <qrencode.h>

#include <memory>
#include <stdexcept>
#include <string_view>

namespace signin {
namespace {

// The light margin scanners need around the code, in modules.
constexpr int quiet_zone = 4;
// Black on white, set explicitly (256-colour codes 16 and 231): drawn in the terminal's own
// colours the code would come out inverted on a light theme, and phones would not read it.
constexpr std::string_view black_on_white = "\x1b[38;5;16;48;5;231m";
constexpr std::string_view reset_colours = "\x1b[0m";

}  // namespace

std::string render_qr(std::string_view text) {
  const std::string data(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_L),
                                                       &QRcode_free);
  if (!code) throw std::runtime_error("cannot draw the QR code");
  const int width = code->width;
  auto dark = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    return (code->data[y * width + x] & 1) != 0;
  };

  // Two module rows per line: the upper half block is the upper row in the foreground
  // colour (dark), the lower half block the lower row.
  std::string out;
  for (int y = -quiet_zone; y < width + quiet_zone; y += 2) {
    out += black_on_white;
    for (int x = -quiet_zone; x < width + quiet_zone; ++x) {
      const bool top_dark = dark(x, y);
      const bool bottom_dark = y + 1 < width + quiet_zone && dark(x, y + 1);
      if (top_dark && bottom_dark)
        out += "█";
      else if (top_dark)
        out += "▀";
      else if (bottom_dark)
        out += "▄";
      else
        out += " ";
    }
    out += reset_colours;
    out += '\n';
  }
  return out;
}

}  // namespace signin
