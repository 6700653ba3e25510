/*
 * Answers each question afresh, with nothing cached here: displays and their bounds come from the
 * monitor list in displays_, while the pointer is read and moved through session_.
 */
#include "platform/linux/wayland/wayland_display_layout.hpp"

#include "platform/linux/wayland/mutter_display_config.hpp"
#include "platform/linux/wayland/mutter_remote_desktop.hpp"

namespace corvane::platform::wayland {

std::vector<DisplayBounds> WaylandDisplayLayout::activeDisplays() {
  std::vector<DisplayBounds> out;
  for (const auto& m : displays_->monitors()) out.push_back({m.id, m.bounds});
  return out;
}

DisplayId WaylandDisplayLayout::mainDisplay() {
  LogicalMonitor main;
  return displays_->find(0, &main) ? main.id : 0;
}

Rect WaylandDisplayLayout::bounds(DisplayId display) {
  LogicalMonitor monitor;
  // Id 0 is turned away before the lookup, because find() takes it as a request for the main
  // display.
  if (display == 0 || !displays_->find(display, &monitor)) return {};
  return monitor.bounds;
}

std::optional<Point> WaylandDisplayLayout::cursorPosition() { return session_->lastPointer(); }

void WaylandDisplayLayout::warpCursor(Point point) { session_->motionAbsolute(point); }

}  // namespace corvane::platform::wayland
