#pragma once

// The X display's monitors as RandR describes them, and a watcher that tells
// when that list may have changed. On X11 a point is a pixel, so a monitor's
// bounds are both its size in points and its native pixel size. The primary
// monitor is the main display; without one the first monitor is.
//
// enumerateMonitors() runs on whatever thread owns the connection it is
// given. RandrMonitorWatcher owns a connection and a thread of its own and
// calls its callback on that thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11/xcb_event_thread.hpp"

namespace corvane::platform::x11 {

class XcbConnection;

struct MonitorInfo {
  // The RandR monitor's name atom: unique among the monitors of a server and
  // stable while the monitor exists (names follow the outputs, "HDMI-1").
  std::uint32_t id = 0;
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool primary = false;

  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// Active monitors in the server's order, with exactly one marked primary
// when the list is not empty. Falls back to CRTCs (RandR < 1.5) and then to
// the whole root window (no RandR).
std::vector<MonitorInfo> enumerateMonitors(XcbConnection& connection);

// The monitor with `id`, else the primary one, else the first; null when the
// list is empty.
const MonitorInfo* chooseMonitor(const std::vector<MonitorInfo>& monitors, std::uint32_t id);

// Watches RandR screen-change and monitor notifications on its own
// connection and thread. `onChange` runs on the watcher's thread after every
// batch of notifications; the receiver re-enumerates.
class RandrMonitorWatcher {
 public:
  RandrMonitorWatcher();
  ~RandrMonitorWatcher();
  RandrMonitorWatcher(const RandrMonitorWatcher&) = delete;
  RandrMonitorWatcher& operator=(const RandrMonitorWatcher&) = delete;

  // Opens the connection and starts the thread; false when the display
  // cannot be opened or lacks RandR.
  bool start(const std::string& displayName, std::function<void()> onChange);
  void stop();

 private:
  std::unique_ptr<XcbConnection> connection_;
  std::unique_ptr<XcbEventThread> thread_;
  bool changed_ = false;  // watcher thread
};

}  // namespace corvane::platform::x11
