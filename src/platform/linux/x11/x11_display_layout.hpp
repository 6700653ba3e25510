#pragma once

// Displays and pointer on an X display: the RandR monitors (the same list and
// ids screen capture uses), XQueryPointer and XWarpPointer. The monitor list
// is cached and read again after RandR reports a change, so a pointer move
// costs no round trip for the layout. Main queue; the RandR watcher's thread
// only marks the cache stale.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/display_layout.hpp"

namespace corvane::platform::x11 {

class XcbConnection;
class RandrMonitorWatcher;

class X11DisplayLayout final : public DisplayLayout {
 public:
  // Null when the display cannot be opened.
  static std::shared_ptr<X11DisplayLayout> open(const std::string& displayName);
  ~X11DisplayLayout() override;

  std::vector<DisplayBounds> activeDisplays() override;
  DisplayId mainDisplay() override;
  Rect bounds(DisplayId display) override;
  std::optional<Point> cursorPosition() override;
  void warpCursor(Point point) override;

 private:
  X11DisplayLayout() = default;
  void refreshIfStale();

  std::unique_ptr<XcbConnection> connection_;
  std::unique_ptr<RandrMonitorWatcher> watcher_;
  std::shared_ptr<std::atomic<bool>> stale_ = std::make_shared<std::atomic<bool>>(true);
  std::vector<DisplayBounds> displays_;
  DisplayId main_ = 0;
};

}  // namespace corvane::platform::x11
