#pragma once

// SystemActions: the phone's system buttons (lock, sleep, display sleep,
// window overview, spaces, desktop, search, app switcher, screenshot, wake).
// Locking and sleeping run the desktop's own tools through the process
// runner; the window-management actions are the desktop's keyboard
// shortcuts, pressed through `pressKey` (the host wires the input injector
// there); waking goes to DisplayWake. Main queue.

#include <cstdint>
#include <functional>
#include <vector>

#include "base/runtime.hpp"
#include "platform/environment.hpp"
#include "protocol/messages.hpp"
#include "system/display_wake.hpp"

namespace corvane::system {

class SystemActions {
 public:
  // Presses and releases one key with modifiers (macOS virtual key codes).
  using PressKey = std::function<void(std::uint16_t keyCode, const std::vector<protocol::Modifier>& modifiers)>;

  // A missing service makes the actions that need it do nothing.
  SystemActions(base::Runtime& runtime, const platform::SystemServices& services, PressKey pressKey);

  void perform(protocol::SystemAction action);

  // Wakes the display and keeps it awake for kWakeAssertionSeconds.
  void wakeDisplay() { wake_.wake(); }

 private:
  // Starts a system tool without waiting for it; failures are swallowed.
  void runTool(const platform::ToolCommand& command);

  const base::QueuePtr mainQueue_;
  const platform::SystemServices services_;
  const PressKey pressKey_;
  DisplayWake wake_;
};

}  // namespace corvane::system
