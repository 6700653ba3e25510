#pragma once

// A capture stream of one X monitor: a thread of its own reads the monitor
// (or a rectangle of it) through XcbScreenGrabber at most once per minimum
// frame interval, scales and converts it with libswscale into a buffer of
// the stream's FramePool, and posts it to the consumer's screen queue.
// Intervals without damage (and without pointer movement, when the pointer is
// shown) are posted as idle deliveries with no buffer: no pixels are read
// for them. When the consumer holds `queueDepth` frames, or that many
// deliveries wait on its queue, capture skips the interval instead of
// queueing: the damage stays pending and the next interval picks it up.
//
// start/updateConfiguration/stop may be called from any queue; their
// completions run on the capture thread, except stop's, which runs on the
// screen queue after the last delivery so that no handler can follow it.
// Audio is accepted in the configuration but not captured by this stream.

#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "platform/screen_capture.hpp"

namespace corvane::platform::x11 {

class XcbCaptureStream final : public CaptureStream {
 public:
  // Connects to the display and checks that `display` exists; fails with a
  // CaptureError otherwise.
  static std::variant<CaptureStreamPtr, CaptureError> create(const std::string& displayName,
                                                             const CaptureDisplay& display,
                                                             const CaptureConfiguration& configuration,
                                                             CaptureHandlers handlers, base::QueuePtr screenQueue);
  ~XcbCaptureStream() override;

  void start(CaptureCompletion completion) override;
  void updateConfiguration(const CaptureConfiguration& configuration, CaptureCompletion completion) override;
  void stop(CaptureCompletion completion) override;

  struct Core;

 private:
  explicit XcbCaptureStream(std::shared_ptr<Core> core);

  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace corvane::platform::x11
