/*
 * Encodes the text with libqrencode and joins horizontally adjacent dark modules into rectangles
 * of one SVG path, which keeps the markup short.
 */
#include "platform/linux/desktop/qr_svg.hpp"

#include <qrencode.h>

#include <memory>

namespace corvane::platform::desktop {

namespace {
constexpr int kQuietZone = 4;
}

std::string renderQrCodeSvg(std::string_view text) {
  const std::string data(text);
  // The copy above supplies the terminating NUL the C call needs; version 0 lets the library pick
  // the smallest size that fits.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M),
                                                       &QRcode_free);
  if (!code) return {};
  const int width = code->width;
  const int size = width + 2 * kQuietZone;
  std::string path;
  for (int y = 0; y < width; ++y) {
    // One horizontal run per stretch of dark modules.
    int x = 0;
    while (x < width) {
      if ((code->data[y * width + x] & 1) == 0) {
        ++x;
        continue;
      }
      int end = x;
      while (end < width && (code->data[y * width + end] & 1) != 0) ++end;
      // A dark run from x = 0 to 6 in row 0 becomes "M4 4h7v1h-7z": a box 7 wide and 1 high,
      // shifted by the quiet zone.
      path += "M" + std::to_string(x + kQuietZone) + " " + std::to_string(y + kQuietZone) + "h" +
              std::to_string(end - x) + "v1h-" + std::to_string(end - x) + "z";
      x = end;
    }
  }
  const std::string side = std::to_string(size);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " + side +
         "\" shape-rendering=\"crispEdges\"><rect width=\"" + side + "\" height=\"" + side +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

}  // namespace corvane::platform::desktop
