#pragma once

// Privacy answers on an X11 desktop. Input counts as granted when the XTEST
// extension is present; capture when a pixel of the root window can be read.
// Nothing is stored anywhere that could be reset. Relaunching hands over to
// the program's main, which re-executes itself after a clean shutdown (so the
// listening port is free for the new instance).

#include <functional>
#include <string>

#include "platform/privacy.hpp"

namespace corvane::platform::sys {

class X11Privacy final : public Privacy {
 public:
  // `displayName`: the X display to check (empty: $DISPLAY).
  // `requestRelaunch`: stops the runtime and marks the process for re-exec.
  X11Privacy(std::string displayName, std::function<void()> requestRelaunch);

  bool accessibilityGranted() override;
  bool screenCaptureGranted() override;
  std::string requestAccessibility() override;
  void resetPermission(const std::string& service) override;
  void relaunch() override;

 private:
  std::string displayName_;
  std::function<void()> requestRelaunch_;
};

}  // namespace corvane::platform::sys
