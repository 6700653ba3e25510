#pragma once

// Scripted screenshots for tests: lists `displayList` (or `failure`), and
// records every capture request; pictures are blank BGRA buffers.

#include <optional>
#include <vector>

#include "platform/screenshot_source.hpp"

namespace corvane::platform::fake {

class FakeScreenshotSource final : public ScreenshotSource {
 public:
  struct Request {
    std::uint32_t displayID;
    int width;
    int height;
  };

  std::vector<ScreenshotDisplay> displayList;
  std::optional<ScreenshotFailure> failure;
  std::vector<Request> requests;

  std::variant<std::vector<ScreenshotDisplay>, ScreenshotFailure> displays() override {
    if (failure) return *failure;
    return displayList;
  }

  std::variant<PixelBufferPtr, ScreenshotFailure> capture(std::uint32_t displayID, int width, int height) override {
    requests.push_back({displayID, width, height});
    if (failure) return *failure;
    return PixelBufferPtr(PixelBuffer::allocate(width, height, PixelFormat::bgra));
  }
};

}  // namespace corvane::platform::fake
