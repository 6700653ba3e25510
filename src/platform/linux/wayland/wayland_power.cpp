/*
 * Sends one empty pointer motion for each declared activity and hands out an id, keeping no record
 * of it.
 */
#include "platform/linux/wayland/wayland_power.hpp"

#include "platform/linux/wayland/mutter_remote_desktop.hpp"

namespace corvane::platform::wayland {

std::uint32_t WaylandPower::declareUserActivity(const std::string&) {
  if (!session_ || !session_->ensureSession()) return 0;
  session_->motionRelative(0, 0);
  // Steps over 0 on wraparound, since 0 reports failure.
  if (++lastId_ == 0) ++lastId_;
  return lastId_;
}

void WaylandPower::releaseAssertion(std::uint32_t) {}

}  // namespace corvane::platform::wayland
