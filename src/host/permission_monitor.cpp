/*
 * Tracks the two privacy permissions by combining what the system reports with what capture
 * attempts have shown. A refused capture sets a stale flag that overrides the reported Screen
 * Recording grant until a capture succeeds. Changed permissions are announced through
 * onPermissionsChanged, and changes to the flag or the help status alone through onStatusChanged.
 * readInitial comes first and announces nothing, giving refresh a state to compare with.
 */
#include "host/permission_monitor.hpp"

#include <utility>

#include "base/assert_on.hpp"
#include "platform/privacy.hpp"

namespace corvane::host {

PermissionMonitor::PermissionMonitor(base::Runtime& runtime, std::shared_ptr<platform::Privacy> privacy)
    : mainQueue_(runtime.mainQueue()), privacy_(std::move(privacy)) {}

void PermissionMonitor::readInitial() {
  CORVANE_ASSERT_ON(mainQueue_);
  // No stale check yet: nothing has been refused in this run.
  permissions_ = {accessibilityPreflight(), screenCapturePreflight()};
}

void PermissionMonitor::requestAccessibilityIfMissing() {
  CORVANE_ASSERT_ON(mainQueue_);
  // This tests the stored state, not the system, so readInitial or refresh must have run before.
  // An answer equal to the current status text isn't announced again.
  if (permissions_.accessibility || !privacy_) return;
  std::string status = privacy_->requestAccessibility();
  if (status == accessibilityStatus_) return;
  accessibilityStatus_ = std::move(status);
  statusChanged();
}

bool PermissionMonitor::screenCapturePreflight() const { return privacy_ && privacy_->screenCaptureGranted(); }

bool PermissionMonitor::accessibilityPreflight() const { return privacy_ && privacy_->accessibilityGranted(); }

std::string PermissionMonitor::accessibilityHelp() const {
  return privacy_ ? privacy_->accessibilityHelp() : std::string();
}

std::string PermissionMonitor::screenCaptureHelp() const {
  return privacy_ ? privacy_->screenCaptureHelp() : std::string();
}

void PermissionMonitor::refresh() {
  CORVANE_ASSERT_ON(mainQueue_);
  // A stale grant counts as missing: with the system saying granted and the flag set, the result
  // is false, so polling can't undo a denial.
  const protocol::PermissionState current{accessibilityPreflight(), screenCapturePreflight() && !screenRecordingStale_};
  if (current == permissions_) return;
  // This has to be worked out before publishPermissions overwrites the old state.
  const bool becameGranted = current.screenRecording && !permissions_.screenRecording;
  if (current.accessibility) accessibilityStatus_.clear();
  publishPermissions(current);
  // The listener runs after the new state is stored and announced, so it already sees the grant.
  if (becameGranted && onScreenRecordingGranted) onScreenRecordingGranted();
}

void PermissionMonitor::screenRecordingDenied() {
  CORVANE_ASSERT_ON(mainQueue_);
  // Capture has worked in this run and the grant is still there: the refusal
  // is not believed.
  if (hasVerifiedScreenRecordingThisLaunch_ && screenCapturePreflight()) return;
  // When the permission already read as denied, the flag is the one thing that can change; the
  // first denial then announces it and a repeat stays silent.
  const bool staleChanged = !screenRecordingStale_;
  screenRecordingStale_ = true;
  const protocol::PermissionState denied{accessibilityPreflight(), false};
  if (permissions_ == denied) {
    if (staleChanged) statusChanged();
    return;
  }
  publishPermissions(denied);
}

void PermissionMonitor::markScreenRecordingVerified() {
  CORVANE_ASSERT_ON(mainQueue_);
  hasVerifiedScreenRecordingThisLaunch_ = true;
  // The flag must be cleared before refresh, which would otherwise still compute false. With the
  // grant present, refresh then goes from false to true and calls onScreenRecordingGranted.
  if (screenRecordingStale_) {
    screenRecordingStale_ = false;
    statusChanged();
  }
  refresh();
}

void PermissionMonitor::setPermissions(protocol::PermissionState permissions) {
  CORVANE_ASSERT_ON(mainQueue_);
  if (permissions_ == permissions) return;
  // The given state lasts until the next refresh finds that the system disagrees.
  publishPermissions(permissions);
}

void PermissionMonitor::resetPrivacyPermission(const std::string& service) {
  if (privacy_) privacy_->resetPermission(service);
}

void PermissionMonitor::resetPrivacyPermissions() {
  for (const auto service : kPrivacyServices) resetPrivacyPermission(std::string(service));
}

void PermissionMonitor::publishPermissions(protocol::PermissionState permissions) {
  // Stored before the callback, so a listener that reads the permissions gets the new ones.
  permissions_ = permissions;
  if (onPermissionsChanged) onPermissionsChanged();
}

void PermissionMonitor::statusChanged() {
  if (onStatusChanged) onStatusChanged();
}

}  // namespace corvane::host
