#pragma once

// The display list the server sends to phones ("displays"), built from what
// the capture service can capture, plus two facts about the capture
// permission: whether capture was verified to work, and whether the capture
// service refused in a way that only a reset of the stored grant repairs.
// Called on the main queue; the completion runs on `replyQueue`.

#include <functional>
#include <memory>
#include <vector>

#include "base/queue.hpp"
#include "protocol/messages.hpp"

namespace corvane::platform {
class ScreenCapture;
}

namespace corvane::streaming {

struct DisplayEnumeration {
  std::vector<protocol::DisplayInfo> displays;
  bool permissionNeedsReset = false;
  bool captureVerified = false;
  friend bool operator==(const DisplayEnumeration&, const DisplayEnumeration&) = default;
};

// `captureAccessGranted` is the privacy preflight (Privacy::screenCaptureGranted).
// Without it, or when the capture service fails, the window system's screens
// are listed instead.
void availableDisplays(std::shared_ptr<platform::ScreenCapture> capture, bool captureAccessGranted,
                       base::QueuePtr replyQueue, std::function<void(DisplayEnumeration)> completion);

}  // namespace corvane::streaming
