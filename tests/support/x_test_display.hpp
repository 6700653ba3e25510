#pragma once

// A private X server for tests that need a real display (platform capture
// tests, end-to-end streaming tests), and a few ways to change what it
// shows: fill rectangles of the root window, move the pointer, run xrandr.
// Header-only so that every test folder can include it as
// "support/x_test_display.hpp".
//
// XTestDisplay::xvfb() starts Xvfb (one monitor). XTestDisplay::dummyXorg()
// starts the X.Org server with the dummy driver, whose outputs can be
// arranged into several monitors with xrandr; it needs the right to run
// Xorg with a custom configuration and returns null (the test skips) where
// that is not allowed.

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include <vector>

#include "platform/linux/x11/virtual_display.hpp"
#include "platform/linux/x11/xcb_connection.hpp"

namespace corvane::testing {

class XTestDisplay {
 public:
  // `extraArguments` go to Xvfb after the screen, for example
  // {"-extension", "DAMAGE"} to run without an extension.
  static std::unique_ptr<XTestDisplay> xvfb(int width, int height, std::string* error = nullptr,
                                            std::vector<std::string> extraArguments = {}) {
    platform::x11::VirtualDisplay::Options options;
    options.width = width;
    options.height = height;
    if (!extraArguments.empty()) {
      options.arguments = {"-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                           "-nolisten", "tcp", "-noreset"};
      options.arguments.insert(options.arguments.end(), extraArguments.begin(), extraArguments.end());
    }
    auto server = platform::x11::VirtualDisplay::start(options, error);
    if (!server) return nullptr;
    return finish(std::move(server), {}, error);
  }

  static std::unique_ptr<XTestDisplay> dummyXorg(std::string* error = nullptr) {
    char pattern[] = "/tmp/corvane-xorg-XXXXXX";
    if (!mkdtemp(pattern)) return nullptr;
    const std::filesystem::path dir = pattern;
    std::ofstream(dir / "xorg.conf") << R"(Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 4096 2048
  EndSubSection
EndSection
)";
    platform::x11::VirtualDisplay::Options options;
    options.program = "Xorg";
    options.arguments = {"-config", (dir / "xorg.conf").string(), "-noreset", "-nolisten", "tcp",
                         "-logfile", (dir / "xorg.log").string()};
    auto server = platform::x11::VirtualDisplay::start(options, error);
    if (!server) {
      std::filesystem::remove_all(dir);
      return nullptr;
    }
    return finish(std::move(server), dir, error);
  }

  ~XTestDisplay() {
    connection_.reset();
    server_.reset();
    if (!tempDir_.empty()) std::filesystem::remove_all(tempDir_);
  }

  const std::string& name() const { return server_->name(); }
  platform::x11::XcbConnection& connection() { return *connection_; }

  // Fills a rectangle of the root window with 0xRRGGBB and waits until the
  // server has done it.
  void fill(int x, int y, int width, int height, std::uint32_t rgb) {
    xcb_connection_t* c = connection_->raw();
    const std::uint32_t value = rgb;
    xcb_change_gc(c, gc_, XCB_GC_FOREGROUND, &value);
    const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                               static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(c, connection_->root(), gc_, 1, &rect);
    sync();
  }

  void fillScreen(std::uint32_t rgb) {
    fill(0, 0, connection_->screen()->width_in_pixels, connection_->screen()->height_in_pixels, rgb);
  }

  void warpPointer(int x, int y) {
    xcb_warp_pointer(connection_->raw(), XCB_NONE, connection_->root(), 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    sync();
  }

  void sync() { std::free(xcb_get_input_focus_reply(connection_->raw(), xcb_get_input_focus(connection_->raw()), nullptr)); }

  // Runs a shell command with DISPLAY set to this server; the exit status.
  int run(const std::string& command) const {
    const std::string line = "DISPLAY=" + name() + " " + command + " >/dev/null 2>&1";
    return std::system(line.c_str());
  }

 private:
  static std::unique_ptr<XTestDisplay> finish(std::unique_ptr<platform::x11::VirtualDisplay> server,
                                              std::filesystem::path tempDir, std::string* error) {
    auto display = std::unique_ptr<XTestDisplay>(new XTestDisplay);
    display->server_ = std::move(server);
    display->tempDir_ = std::move(tempDir);
    display->connection_ = platform::x11::XcbConnection::open(display->server_->name(), error);
    if (!display->connection_) return nullptr;
    xcb_connection_t* c = display->connection_->raw();
    display->gc_ = xcb_generate_id(c);
    const std::uint32_t black = 0;
    xcb_create_gc(c, display->gc_, display->connection_->root(), XCB_GC_FOREGROUND, &black);
    return display;
  }

  XTestDisplay() = default;

  std::unique_ptr<platform::x11::VirtualDisplay> server_;
  std::unique_ptr<platform::x11::XcbConnection> connection_;
  std::filesystem::path tempDir_;
  xcb_gcontext_t gc_ = 0;
};

}  // namespace corvane::testing
