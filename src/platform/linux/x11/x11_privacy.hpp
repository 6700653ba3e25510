#pragma once

// Privacy answers on an X11 desktop. Input counts as granted when the XTEST
// extension is present; capture when a pixel of the root window can be read.
// Nothing is stored anywhere that could be reset. Relaunching hands over to
// the program's main, which re-executes itself after a clean shutdown (so the
// listening port is free for the new instance).

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/privacy.hpp"

namespace corvane::platform::x11 {

class XcbConnection;

class X11Privacy final : public Privacy {
 public:
  // `displayName`: the X display to check (empty: $DISPLAY).
  // `requestRelaunch`: stops the runtime and marks the process for re-exec.
  X11Privacy(std::string displayName, std::function<void()> requestRelaunch);
  ~X11Privacy() override;

  bool accessibilityGranted() override;
  bool screenCaptureGranted() override;
  std::string accessibilityHelp() const override;
  std::string screenCaptureHelp() const override;
  std::string requestAccessibility() override;
  void resetPermission(const std::string& service) override;
  void relaunch() override;

 private:
  XcbConnection* connection();

  std::string displayName_;
  std::function<void()> requestRelaunch_;
  std::mutex mutex_;
  std::unique_ptr<XcbConnection> connection_;
};

}  // namespace corvane::platform::x11
