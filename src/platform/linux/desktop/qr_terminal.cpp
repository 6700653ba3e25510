/*
 * Encodes the text with libqrencode and walks the module grid two rows at a time, picking one
 * block character per pair.
 */
#include "platform/linux/desktop/qr_terminal.hpp"

#include <qrencode.h>

#include <memory>

namespace corvane::platform::desktop {

namespace {
constexpr int kQuietZone = 2;
}

std::string renderTerminalQrCode(std::string_view text) {
  const std::string data(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return {};
  const int width = code->width;
  // true: a light cell (drawn); quiet zone included.
  auto light = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= width || y >= width) return true;
    return (code->data[y * width + x] & 1) == 0;
  };
  std::string out;
  // QR widths are odd, so the last pair reaches one row past the bottom quiet zone, which light()
  // reports as light. A 21-module code gives y = -2, 0, ... 22: 13 lines of 25 characters.
  for (int y = -kQuietZone; y < width + kQuietZone; y += 2) {
    for (int x = -kQuietZone; x < width + kQuietZone; ++x) {
      const bool top = light(x, y);
      const bool bottom = light(x, y + 1);
      if (top && bottom) {
        out += "\u2588";  // full block
      } else if (top) {
        out += "\u2580";  // upper half
      } else if (bottom) {
        out += "\u2584";  // lower half
      } else {
        out += ' ';
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace corvane::platform::desktop
