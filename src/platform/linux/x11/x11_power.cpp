/*
 * Resets the X server's screen saver over a connection of its own; open gives null when that
 * connection cannot be made, and declaring activity returns 0 once it has failed.
 */
#include "platform/linux/x11/x11_power.hpp"

#include <xcb/xcb.h>

#include "platform/linux/x11/xcb_connection.hpp"

namespace corvane::platform::x11 {

std::shared_ptr<X11Power> X11Power::open(const std::string& displayName) {
  auto connection = XcbConnection::open(displayName);
  if (!connection) return nullptr;
  std::shared_ptr<X11Power> power(new X11Power);
  power->connection_ = std::move(connection);
  return power;
}

X11Power::~X11Power() = default;

std::uint32_t X11Power::declareUserActivity(const std::string&) {
  if (connection_->hasError()) return 0;
  xcb_force_screen_saver(connection_->raw(), XCB_SCREEN_SAVER_RESET);
  xcb_flush(connection_->raw());
  // Skips 0 when the counter wraps, because 0 reports failure.
  if (++lastId_ == 0) ++lastId_;
  return lastId_;
}

void X11Power::releaseAssertion(std::uint32_t) {}

}  // namespace corvane::platform::x11
