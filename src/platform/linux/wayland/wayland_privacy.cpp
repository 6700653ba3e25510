/*
 * Answers permission questions by trying the operation itself: opening the remote-desktop session
 * for input, or creating a short-lived screen-cast session for capture.
 */
#include "platform/linux/wayland/wayland_privacy.hpp"

#include "platform/linux/wayland/mutter_remote_desktop.hpp"
#include "platform/linux/wayland/wayland_screen_capture.hpp"

namespace corvane::platform::wayland {

// Asking is not passive: ensureSession() is the same call that posting text relies on to have a
// session.
bool WaylandPrivacy::accessibilityGranted() { return session_->ensureSession(); }

// Only a yes is remembered. After a refusal the next call asks the compositor again, so a later
// grant is noticed without a restart.
bool WaylandPrivacy::screenCaptureGranted() {
  if (castAllowed_) return true;
  castAllowed_ = screenCastAllowed(*bus_);
  return castAllowed_;
}

std::string WaylandPrivacy::accessibilityHelp() const {
  return "Helper posts input through a remote-desktop session of GNOME. Run Helper inside your GNOME session on "
         "Wayland (with its session bus in DBUS_SESSION_BUS_ADDRESS), then relaunch Helper.";
}

std::string WaylandPrivacy::screenCaptureHelp() const {
  return "Helper reads the screen through a screen-cast session of GNOME. Run Helper inside your GNOME session on "
         "Wayland (with its session bus in DBUS_SESSION_BUS_ADDRESS), then relaunch Helper.";
}

std::string WaylandPrivacy::requestAccessibility() {
  // GNOME shows no prompt to its own session's clients; say what is missing.
  std::string error;
  // An empty string tells the caller that there is nothing to report; otherwise the session's own
  // reason goes into the message.
  if (session_->ensureSession(&error)) return {};
  return "GNOME did not open a remote-desktop session for the helper, so input cannot be posted (" + error + ").";
}

void WaylandPrivacy::resetPermission(const std::string&) {
  // GNOME keeps no grant for the helper to reset.
}

}  // namespace corvane::platform::wayland
