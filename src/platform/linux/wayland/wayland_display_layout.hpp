#pragma once

// The displays of a GNOME Wayland session as the pointer sees them: Mutter's
// logical monitors in points, the primary one as the main display. Wayland
// tells no client where the pointer is, so the position is the one the
// helper last gave it (nullopt before the first), and warping the pointer is
// an absolute motion through the remote-desktop session. Main queue.

#include <memory>

#include "platform/display_layout.hpp"

namespace corvane::platform::wayland {

class MutterDisplayConfig;
class MutterRemoteDesktop;

class WaylandDisplayLayout final : public DisplayLayout {
 public:
  WaylandDisplayLayout(std::shared_ptr<MutterDisplayConfig> displays, std::shared_ptr<MutterRemoteDesktop> session)
      : displays_(std::move(displays)), session_(std::move(session)) {}

  std::vector<DisplayBounds> activeDisplays() override;
  DisplayId mainDisplay() override;
  Rect bounds(DisplayId display) override;
  std::optional<Point> cursorPosition() override;
  void warpCursor(Point point) override;

 private:
  std::shared_ptr<MutterDisplayConfig> displays_;
  std::shared_ptr<MutterRemoteDesktop> session_;
};

}  // namespace corvane::platform::wayland
