#pragma once

// Renders a QR code for a terminal with UTF-8 half blocks (two modules per
// character cell), so the pairing URL can be scanned from the console. Light
// modules and the quiet zone are drawn as blocks, for the usual light-on-dark
// terminal; pure function, any thread.

#include <string>
#include <string_view>

namespace corvane::platform::desktop {

// One line per two module rows, each ending in "\n"; empty when the text does
// not fit a QR code.
std::string renderTerminalQrCode(std::string_view text);

}  // namespace corvane::platform::desktop
