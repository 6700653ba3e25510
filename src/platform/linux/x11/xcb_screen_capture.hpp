#pragma once

// The X11 screen capture service: the RandR monitors of one X display as
// capturable displays, and XcbCaptureStream for each stream. X11 has no
// capture permission, so nothing here ever reports userDeclined.
//
// Callable from any queue. getShareableContent completes on the service's
// own worker thread; screens() and mainDisplayID() answer at once (one
// round trip to the X server, serialised by a lock). Display-configuration
// changes are watched on a thread of their own and reported through
// setOnDisplaysChanged.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11/randr_monitors.hpp"
#include "platform/screen_capture.hpp"

namespace corvane::platform::x11 {

class XcbConnection;

class XcbScreenCapture final : public ScreenCapture {
 public:
  // `displayName` empty: $DISPLAY.
  explicit XcbScreenCapture(std::string displayName = {});
  ~XcbScreenCapture() override;

  void getShareableContent(std::function<void(ShareableContentResult)> completion) override;
  std::vector<CaptureDisplay> screens() override;
  std::uint32_t mainDisplayID() override;
  std::variant<CaptureStreamPtr, CaptureError> makeStream(const CaptureDisplay& display,
                                                          const CaptureConfiguration& configuration,
                                                          CaptureHandlers handlers,
                                                          base::QueuePtr screenQueue) override;

  // The monitors with their bounds (empty when the display cannot be read).
  std::vector<MonitorInfo> monitors();

  // Runs `onChange` on a platform thread after RandR reports that screens or
  // monitors changed; the receiver re-reads the list. An empty function
  // stops watching.
  void setOnDisplaysChanged(std::function<void()> onChange);

  static CaptureDisplay toCaptureDisplay(const MonitorInfo& monitor);

 private:
  // Enumerates on the shared connection, reconnecting once if it broke.
  std::vector<MonitorInfo> enumerate(std::string* error);
  void runWorker();

  const std::string displayName_;
  std::mutex connectionMutex_;
  std::unique_ptr<XcbConnection> connection_;

  std::mutex workMutex_;
  std::condition_variable workReady_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  std::thread worker_;

  std::mutex watcherMutex_;
  std::unique_ptr<RandrMonitorWatcher> watcher_;
};

}  // namespace corvane::platform::x11
