/*
 * Reports the monitors and the pointer position of an X display, and moves the pointer. Monitor
 * queries go through refreshIfStale(), which reloads the list only if the shared flag was raised
 * since the last read; pointer calls always go to the server.
 */
#include "platform/linux/x11/x11_display_layout.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/linux/x11/randr_monitors.hpp"
#include "platform/linux/x11/xcb_connection.hpp"

namespace corvane::platform::x11 {

std::shared_ptr<X11DisplayLayout> X11DisplayLayout::open(const std::string& displayName) {
  auto connection = XcbConnection::open(displayName);
  if (!connection) return nullptr;
  std::shared_ptr<X11DisplayLayout> layout(new X11DisplayLayout);
  layout->connection_ = std::move(connection);
  layout->watcher_ = std::make_unique<RandrMonitorWatcher>();
  // Without RandR the layout never changes; the first read stays valid.
  layout->watcher_->start(displayName, [stale = layout->stale_] { stale->store(true); });
  return layout;
}

X11DisplayLayout::~X11DisplayLayout() {
  // Ends the watching before the members it works beside are destroyed.
  if (watcher_) watcher_->stop();
}

void X11DisplayLayout::refreshIfStale() {
  // The flag is cleared before the monitors are read, so a change reported during the read raises
  // it again and the next query reloads.
  if (!stale_->exchange(false)) return;
  displays_.clear();
  main_ = 0;
  if (connection_->hasError()) return;
  for (const auto& m : enumerateMonitors(*connection_)) {
    displays_.push_back({m.id, Rect{double(m.x), double(m.y), double(m.width), double(m.height)}});
    if (m.primary) main_ = m.id;
  }
}

std::vector<DisplayBounds> X11DisplayLayout::activeDisplays() {
  refreshIfStale();
  return displays_;
}

DisplayId X11DisplayLayout::mainDisplay() {
  refreshIfStale();
  return main_;
}

Rect X11DisplayLayout::bounds(DisplayId display) {
  refreshIfStale();
  for (const auto& d : displays_)
    if (d.id == display) return d.bounds;
  return {};
}

std::optional<Point> X11DisplayLayout::cursorPosition() {
  xcb_connection_t* c = connection_->raw();
  xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, connection_->root()), nullptr);
  if (!reply) return std::nullopt;
  Point p{double(reply->root_x), double(reply->root_y)};
  bool sameScreen = reply->same_screen != 0;
  std::free(reply);
  // With the pointer on another screen the reply holds no position relative to this root, so there
  // is no answer.
  if (!sameScreen) return std::nullopt;
  return p;
}

void X11DisplayLayout::warpCursor(Point point) {
  if (!std::isfinite(point.x) || !std::isfinite(point.y)) return;
  // Protocol coordinates are 16-bit, hence the clamp before the cast: 10.9 becomes 10, 40000
  // becomes 32767.
  auto coordinate = [](double v) { return static_cast<int16_t>(std::clamp(std::floor(v), -32768.0, 32767.0)); };
  xcb_connection_t* c = connection_->raw();
  xcb_warp_pointer(c, XCB_NONE, connection_->root(), 0, 0, 0, 0, coordinate(point.x), coordinate(point.y));
  xcb_flush(c);
}

}  // namespace corvane::platform::x11
