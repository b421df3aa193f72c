#include "signin/qr_code.hpp"

#include <fmt/format.h>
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

using Code = std::unique_ptr<QRcode, decltype(&QRcode_free)>;

Code encode(std::string_view text) {
  const std::string data(text);
  Code code(QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_L), &QRcode_free);
  if (!code) throw std::runtime_error("cannot draw the QR code");
  return code;
}

}  // namespace

std::string render_qr_svg(std::string_view text) {
  const Code code = encode(text);
  const int width = code->width;
  const int size = width + 2 * quiet_zone;
  // One path of unit squares, each "M x y h1 v1 h-1 z": small and exact at any scale.
  std::string path;
  for (int y = 0; y < width; ++y)
    for (int x = 0; x < width; ++x)
      if (code->data[y * width + x] & 1) path += fmt::format("M{} {}h1v1h-1z", x + quiet_zone, y + quiet_zone);
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path d=\"{1}\" fill=\"#000\"/></svg>",
      size, path);
}

std::string render_qr(std::string_view text) {
  const Code code = encode(text);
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
