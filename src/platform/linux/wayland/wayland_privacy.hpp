#pragma once

// Privacy answers on a GNOME Wayland session. "Accessibility" (posting
// input) is granted when the compositor lets the helper open its
// remote-desktop session, "Screen Recording" when it lets it create a
// screen-cast session. GNOME keeps no grant for its own session's clients
// that could be reset.

#include <atomic>
#include <memory>
#include <string>

#include "platform/privacy.hpp"

namespace corvane::platform::wayland {

class MutterBus;
class MutterRemoteDesktop;

class WaylandPrivacy final : public Privacy {
 public:
  WaylandPrivacy(std::shared_ptr<MutterBus> bus, std::shared_ptr<MutterRemoteDesktop> session)
      : bus_(std::move(bus)), session_(std::move(session)) {}

  bool accessibilityGranted() override;
  bool screenCaptureGranted() override;
  std::string accessibilityHelp() const override;
  std::string screenCaptureHelp() const override;
  std::string requestAccessibility() override;
  void resetPermission(const std::string& service) override;

 private:
  std::shared_ptr<MutterBus> bus_;
  std::shared_ptr<MutterRemoteDesktop> session_;
  // The compositor does not take a grant back from a running client.
  std::atomic<bool> castAllowed_{false};
};

}  // namespace corvane::platform::wayland
