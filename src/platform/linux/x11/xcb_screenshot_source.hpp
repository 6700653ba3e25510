#pragma once

// Still screenshots of one RandR monitor: the monitor's rectangle read from
// the root window (MIT-SHM when available), scaled to the requested size with
// libswscale into a BGRA buffer. The pointer is never drawn. Each call opens
// its own connection, so snapshots may run on any queue at once without
// sharing X state with the streams.
//
// This process's own windows (the laser dot) are left out: the root window's
// contents include override-redirect windows, so they are taken off the
// screen for the moment of the read (OwnWindows).

#include <string>

#include "platform/screenshot_source.hpp"

namespace corvane::platform::x11 {

class XcbScreenshotSource final : public ScreenshotSource {
 public:
  explicit XcbScreenshotSource(std::string displayName);

  std::variant<std::vector<ScreenshotDisplay>, ScreenshotFailure> displays() override;
  std::variant<PixelBufferPtr, ScreenshotFailure> capture(std::uint32_t displayID, int width, int height) override;

 private:
  std::string displayName_;
};

}  // namespace corvane::platform::x11
