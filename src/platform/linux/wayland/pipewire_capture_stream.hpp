#pragma once

// A capture stream of one monitor of a GNOME Wayland session: a screen-cast
// session of its own with the compositor (org.gnome.Mutter.ScreenCast)
// records the monitor, and a PipeWire stream receives its frames in
// shared-memory buffers on a PipeWire thread of its own.
//
// The compositor sends a buffer only when the monitor's content changed, so
// no pixels are read for a still screen, and it is asked for frames at about
// the stream's rate so that it copies few the stream would drop. The newest
// buffer is kept (the compositor has others to draw into) and converted,
// scaled and delivered into the stream's FramePool in turns one minimum frame
// interval apart: right away when its turn has come, otherwise by a timer at
// its turn. New pictures carry the time they came from the compositor.
// Intervals without new content are idle deliveries with no buffer, as on
// X11. The pointer is drawn into the frames by the compositor when the
// stream shows it.
//
// start/updateConfiguration/stop may be called from any queue; start's
// completion runs on the bus thread once frames can flow, stop's on the
// screen queue after the last delivery.

#include <memory>
#include <variant>

#include "platform/screen_capture.hpp"

namespace corvane::platform::wayland {

class MutterBus;
class MutterDisplayConfig;

class PipeWireCaptureStream final : public CaptureStream {
 public:
  // Fails when `display` is not a monitor of the session. The compositor
  // records a frame only when it paints, so a cast of a desktop where
  // nothing moves has the one it records as it starts, and would stay
  // without a picture if that one were lost: while no frame has come the
  // stream calls `requestRepaint` (may be empty) on the PipeWire thread a
  // few times, and now and then restarts the compositor's recording.
  static std::variant<CaptureStreamPtr, CaptureError> create(std::shared_ptr<MutterBus> bus,
                                                             std::shared_ptr<MutterDisplayConfig> displays,
                                                             const CaptureDisplay& display,
                                                             const CaptureConfiguration& configuration,
                                                             CaptureHandlers handlers, base::QueuePtr screenQueue,
                                                             std::function<void()> requestRepaint = {});
  ~PipeWireCaptureStream() override;

  // The next stream created drops the first frame it gets, as if the
  // compositor's first recording had been lost.
  static void loseFirstFrameOfNextStreamForTesting();

  void start(CaptureCompletion completion) override;
  void updateConfiguration(const CaptureConfiguration& configuration, CaptureCompletion completion) override;
  void stop(CaptureCompletion completion) override;

  struct Core;

 private:
  explicit PipeWireCaptureStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace corvane::platform::wayland
