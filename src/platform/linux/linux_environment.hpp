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

struct LinuxEnvironmentOptions {
  // The X display for input, displays and the clipboard (empty: $DISPLAY).
  std::string displayName;
  // The macOS Command modifier arrives as Super instead of Control.
  bool commandIsSuper = false;
  // Asked to start the helper anew (the menu's Relaunch): main shuts the
  // process down cleanly, so the port is free, and then re-executes itself.
  std::function<void()> requestRelaunch;
};

platform::Environment makeLinuxEnvironment(asio::AsioRuntime& runtime, const LinuxEnvironmentOptions& options = {});

// Which keychain store the environment chose, for the status output ("Secret
// Service" or the file store's place). Empty for a keychain not made here.
std::string keychainDescription(const platform::Environment& environment);

}  // namespace corvane::platform
