#pragma once

// Still screenshots of a GNOME Wayland session from the same source as the
// streams: a short screen cast of the monitor (pointer hidden) whose first
// frame is scaled to the asked size, then stopped. The helper shows no window
// of its own, so there is nothing of it to leave out.
//
// Calls block until the picture is there (callers run them off the main
// queue); safe from several queues at once.

#include <memory>

#include "base/queue.hpp"
#include "platform/screenshot_source.hpp"

namespace corvane::platform::wayland {

class MutterBus;
class MutterDisplayConfig;

class WaylandScreenshotSource final : public ScreenshotSource {
 public:
  // Frames are handed over on `deliveryQueue` (any queue other than the
  // callers').
  WaylandScreenshotSource(std::shared_ptr<MutterBus> bus, std::shared_ptr<MutterDisplayConfig> displays,
                          base::QueuePtr deliveryQueue)
      : bus_(std::move(bus)), displays_(std::move(displays)), queue_(std::move(deliveryQueue)) {}

  std::variant<std::vector<ScreenshotDisplay>, ScreenshotFailure> displays() override;
  std::variant<PixelBufferPtr, ScreenshotFailure> capture(std::uint32_t displayID, int width, int height) override;

 private:
  std::shared_ptr<MutterBus> bus_;
  std::shared_ptr<MutterDisplayConfig> displays_;
  base::QueuePtr queue_;
};

}  // namespace corvane::platform::wayland
