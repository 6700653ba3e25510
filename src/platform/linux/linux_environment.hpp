#pragma once

// Builds the platform::Environment of the real helper on Linux: every host
// service backed by its Linux implementation. Called once by app/main.cpp on
// the main thread, after the runtime exists; the services live as long as the
// returned environment's pointers.

#include <functional>
#include <string>

#include "platform/environment.hpp"

namespace corvane::platform::asio {
class AsioRuntime;
}

namespace corvane::platform {

// Which display server's back ends serve input, displays, the clipboard and
// capture. Everything else (sound, files, keychain, URL opening) is the same
// for all.
enum class DesktopBackEnd { none, x11, gnomeWayland };

struct DesktopChoice {
  DesktopBackEnd backEnd = DesktopBackEnd::none;
  // One line for the status output: what was chosen, or what is missing.
  std::string status;
};

// Chooses the back end at start. `requested` is "x11" or "gnome-wayland" to
// force one, empty to detect: a Wayland session whose session bus has
// Mutter's remote-desktop interfaces is GNOME on Wayland, an X display ($DISPLAY)
// outside a Wayland session is X11, anything else is none.
DesktopChoice chooseDesktop(const std::string& requested);

struct LinuxEnvironmentOptions {
  DesktopBackEnd desktop = DesktopBackEnd::x11;
  // The X display for input, displays and the clipboard (empty: $DISPLAY).
  std::string displayName;
  // The macOS Command modifier arrives as Super instead of Control.
  bool commandIsSuper = false;
  // Hears, on the main queue, each burst of handshakes refused for a wrong
  // pairing code from one address: the address and how many (never the code).
  std::function<void(const std::string& address, int failures)> onPairingRejected;
};

platform::Environment makeLinuxEnvironment(asio::AsioRuntime& runtime, const LinuxEnvironmentOptions& options = {});

// Which keychain store the environment chose, for the status output ("Secret
// Service" or the file store's place). Empty for a keychain not made here.
std::string keychainDescription(const platform::Environment& environment);

}  // namespace corvane::platform
