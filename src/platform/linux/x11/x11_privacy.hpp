#pragma once

// Privacy answers on an X11 desktop. Input counts as granted when the XTEST
// extension is present; capture when a pixel of the root window can be read.
// Nothing is stored anywhere that could be reset.

#include <memory>
#include <mutex>
#include <string>

#include "platform/privacy.hpp"

namespace corvane::platform::x11 {

class XcbConnection;

class X11Privacy final : public Privacy {
 public:
  // `displayName`: the X display to check (empty: $DISPLAY).
  explicit X11Privacy(std::string displayName);
  ~X11Privacy() override;

  bool accessibilityGranted() override;
  bool screenCaptureGranted() override;
  std::string accessibilityHelp() const override;
  std::string screenCaptureHelp() const override;
  std::string requestAccessibility() override;
  void resetPermission(const std::string& service) override;

 private:
  XcbConnection* connection();

  std::string displayName_;
  std::mutex mutex_;
  std::unique_ptr<XcbConnection> connection_;
};

}  // namespace corvane::platform::x11
