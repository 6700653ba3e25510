#pragma once

// Still screenshots of one display, independent of any running stream: the
// displays that can be shot, and one picture of a display at a given pixel
// size, pointer hidden and this process's own windows left out. Real
// implementation: XCB GetImage of the monitor scaled with libswscale
// (platform/linux); fake: platform/fake/fake_screenshot_source.
//
// Calls block until the picture is taken; callers run them off the main
// queue. Implementations are safe to call from several queues at once.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/pixel_buffer.hpp"

namespace corvane::platform {

struct ScreenshotDisplay {
  std::uint32_t id = 0;
  double width = 0;   // points
  double height = 0;  // points
  double pointPixelScale = 1;
};

// A refusal or failure of the window system, passed on unchanged.
struct ScreenshotFailure {
  std::string description;
};

class ScreenshotSource {
 public:
  virtual ~ScreenshotSource() = default;

  virtual std::variant<std::vector<ScreenshotDisplay>, ScreenshotFailure> displays() = 0;

  // The display scaled to exactly width x height pixels, BGRA.
  virtual std::variant<PixelBufferPtr, ScreenshotFailure> capture(std::uint32_t displayID, int width,
                                                                  int height) = 0;
};

}  // namespace corvane::platform
