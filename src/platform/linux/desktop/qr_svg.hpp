#pragma once

// Draws a QR code (error correction level M) as a small SVG document: one
// path of dark modules on a white square with a four-module quiet zone, for
// the menu page. Pure function, any thread.

#include <string>
#include <string_view>

namespace corvane::platform::desktop {

// Empty when the text does not fit a QR code.
std::string renderQrCodeSvg(std::string_view text);

}  // namespace corvane::platform::desktop
