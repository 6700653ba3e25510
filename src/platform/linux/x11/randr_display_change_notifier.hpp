#pragma once

// Display-configuration changes on an X display: RandR screen-change, CRTC,
// output and resource notifications, watched on a connection and thread of
// their own (RandrMonitorWatcher). One `xrandr` command produces a burst of
// notifications; they are gathered for a short settle time so that the
// receiver re-reads the display list once per change.
//
// start() and stop() on the main queue; reports arrive on the given queue.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/display_change_notifier.hpp"

namespace corvane::platform::x11 {

class RandrMonitorWatcher;

class RandrDisplayChangeNotifier final : public DisplayChangeNotifier {
 public:
  // Notifications after the first one of a burst are folded into one report
  // this long after it.
  static constexpr double kSettleSeconds = 0.1;

  // `displayName` empty: $DISPLAY.
  explicit RandrDisplayChangeNotifier(std::string displayName);
  ~RandrDisplayChangeNotifier() override;

  bool start(base::QueuePtr queue, std::function<void()> onChange) override;
  void stop() override;

 private:
  const std::string displayName_;
  std::unique_ptr<RandrMonitorWatcher> watcher_;
  // Shared with the posted reports, which may outlive a stop.
  std::shared_ptr<std::atomic<bool>> pending_;
};

}  // namespace corvane::platform::x11
