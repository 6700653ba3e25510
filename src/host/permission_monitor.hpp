#pragma once

// PermissionMonitor: what the helper believes about its two permissions
// (synthetic input, Screen Recording), including a Screen Recording grant
// that the capture service has shown to be stale, and the privacy repairs
// the menu offers. The server polls it and tells the phones when the
// published state changed.
//
// Main queue only. Owned by the server.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "protocol/messages.hpp"

namespace corvane::platform {
class Privacy;
}

namespace corvane::host {

// The privacy services the menu's Reset clears, in this order.
inline constexpr std::string_view kPrivacyServices[] = {"Accessibility", "ScreenCapture", "PostEvent", "ListenEvent"};

class PermissionMonitor {
 public:
  // Without a privacy service nothing is granted.
  PermissionMonitor(base::Runtime& runtime, std::shared_ptr<platform::Privacy> privacy);

  // The published permissions changed (tell the phones and the window).
  std::function<void()> onPermissionsChanged;
  // Only the stale flag or the accessibility status changed (the window).
  std::function<void()> onStatusChanged;
  // Screen Recording became granted: the capture service can now name and
  // measure the displays.
  std::function<void()> onScreenRecordingGranted;

  // Reads both checks once (nothing has been refused yet in this run).
  void readInitial();
  // When input cannot be posted, shows the host's prompt where it has one and
  // keeps what it says is missing (accessibilityStatus).
  void requestAccessibilityIfMissing();

  const protocol::PermissionState& permissions() const { return permissions_; }
  bool screenRecordingStale() const { return screenRecordingStale_; }
  bool hasVerifiedScreenRecordingThisLaunch() const { return hasVerifiedScreenRecordingThisLaunch_; }
  // What is missing for synthetic input, when it is (empty otherwise).
  const std::string& accessibilityStatus() const { return accessibilityStatus_; }

  // Whether the capture service may be used, as the system's preflight check
  // answers (not the published permission, which also knows staleness).
  bool screenCapturePreflight() const;
  // Whether synthetic input can be posted.
  bool accessibilityPreflight() const;
  // How to grant each on this desktop, for the window (empty without a
  // privacy service).
  std::string accessibilityHelp() const;
  std::string screenCaptureHelp() const;

  // Re-reads both permissions.
  void refresh();
  // The capture service refused: the grant is treated as stale until capture
  // is seen working, unless it already worked in this run and the preflight
  // still passes.
  void screenRecordingDenied();
  // Capture was seen working: clears staleness and re-reads the permissions.
  void markScreenRecordingVerified();
  // Sets the published permissions directly (tests, and hosts whose checks
  // are answered elsewhere).
  void setPermissions(protocol::PermissionState permissions);
  // Forgets that capture worked in this run (before a permission reset).
  void clearScreenRecordingVerification() { hasVerifiedScreenRecordingThisLaunch_ = false; }

  // On hosts without a privacy database the resets do nothing.
  void resetPrivacyPermission(const std::string& service);
  // kPrivacyServices, in order.
  void resetPrivacyPermissions();

 private:
  void publishPermissions(protocol::PermissionState permissions);
  void statusChanged();

  const base::QueuePtr mainQueue_;
  const std::shared_ptr<platform::Privacy> privacy_;

  protocol::PermissionState permissions_;
  bool screenRecordingStale_ = false;
  bool hasVerifiedScreenRecordingThisLaunch_ = false;
  std::string accessibilityStatus_;
};

}  // namespace corvane::host
