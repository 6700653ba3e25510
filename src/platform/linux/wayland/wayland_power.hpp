#pragma once

// Display wake in a GNOME Wayland session: declaring user activity moves the
// pointer of the remote-desktop session by nothing, which the compositor
// counts as input like any other: its idle time starts over, so the session
// wakes a dimmed or sleeping display and puts off the screen lock, as a
// touch of the mouse would. (The compositor's own idle-time reset is a
// debugging aid it refuses outside its test runs.) The compositor keeps the
// idle timer, so there is nothing to hold or release afterwards; assertions
// only get ids for symmetry. Main queue.

#include <memory>
#include <string>

#include "platform/power.hpp"

namespace corvane::platform::wayland {

class MutterRemoteDesktop;

class WaylandPower final : public Power {
 public:
  explicit WaylandPower(std::shared_ptr<MutterRemoteDesktop> session) : session_(std::move(session)) {}

  std::uint32_t declareUserActivity(const std::string& name) override;
  void releaseAssertion(std::uint32_t assertionId) override;

 private:
  std::shared_ptr<MutterRemoteDesktop> session_;
  std::uint32_t lastId_ = 0;
};

}  // namespace corvane::platform::wayland
