#pragma once

// Screen capture on a GNOME Wayland session: the logical monitors of Mutter's
// display configuration as capturable displays (sizes in points, native
// width in pixels), and a PipeWireCaptureStream for each stream. Capture is
// allowed when the compositor lets this process create a screen-cast
// session; a refusal is reported as userDeclined.
//
// Callable from any queue. getShareableContent completes on the caller's
// thread after one round trip to the compositor.

#include <memory>

#include "platform/screen_capture.hpp"

namespace corvane::platform::wayland {

class MutterBus;
class MutterDisplayConfig;
struct LogicalMonitor;

class WaylandScreenCapture final : public ScreenCapture {
 public:
  WaylandScreenCapture(std::shared_ptr<MutterBus> bus, std::shared_ptr<MutterDisplayConfig> displays);

  void getShareableContent(std::function<void(ShareableContentResult)> completion) override;
  std::vector<CaptureDisplay> screens() override;
  std::uint32_t mainDisplayID() override;
  std::variant<CaptureStreamPtr, CaptureError> makeStream(const CaptureDisplay& display,
                                                          const CaptureConfiguration& configuration,
                                                          CaptureHandlers handlers,
                                                          base::QueuePtr screenQueue) override;

  static CaptureDisplay toCaptureDisplay(const LogicalMonitor& monitor);

  // Asks the compositor to paint when a new stream gets no first frame (see
  // PipeWireCaptureStream::create). Set once, before the first stream.
  void setRepaintRequest(std::function<void()> request) { requestRepaint_ = std::move(request); }

 private:
  std::function<void()> requestRepaint_;
  std::shared_ptr<MutterBus> bus_;
  std::shared_ptr<MutterDisplayConfig> displays_;
};

// Whether the compositor lets this process cast the screen: a screen-cast
// session can be created (it is stopped again at once). The reason when not.
bool screenCastAllowed(MutterBus& bus, std::string* why = nullptr);

}  // namespace corvane::platform::wayland
