/*
 * Carries out one system action per call by one of four routes: a tool command, a key shortcut,
 * opening an application or waking the display. Locking and the window overview choose their route
 * by whether the services name a tool or application, with a shortcut as the alternative. A route
 * whose service or callback is absent ends silently, and perform() reports no result.
 */
#include "system/system_actions.hpp"

#include <utility>

#include "base/assert_on.hpp"
#include "platform/workspace.hpp"
#include "protocol/virtual_key_codes.hpp"

namespace corvane::system {

// The services are copied, so later changes to the caller's struct are not seen here.
SystemActions::SystemActions(base::Runtime& runtime, const platform::SystemServices& services, PressKey pressKey)
    : mainQueue_(runtime.mainQueue()),
      services_(services),
      pressKey_(std::move(pressKey)),
      wake_(runtime, services.power) {}

void SystemActions::perform(protocol::SystemAction action) {
  CORVANE_ASSERT_ON(mainQueue_);
  using protocol::Modifier;
  using protocol::SystemAction;
  namespace key = protocol::keyCode;
  // An empty std::function throws when called, so the check turns a missing callback into a no-op.
  auto press = [this](std::uint16_t code, std::vector<Modifier> modifiers) {
    if (pressKey_) pressKey_(code, modifiers);
  };
  const auto& tools = services_.tools;
  switch (action) {
    case SystemAction::lockScreen:
      // Where the desktop has a lock tool it is run directly; elsewhere the
      // system's own lock shortcut does it.
      if (!tools.lockScreen.executable.empty()) {
        // The choice depends only on the configured executable. Without a process runner nothing
        // happens, and the shortcut is not tried.
        runTool(tools.lockScreen);
      } else {
        press(key::kQ, {Modifier::control, Modifier::command});
      }
      break;
    case SystemAction::displaySleep:
      runTool(tools.displaySleep);
      break;
    case SystemAction::sleep:
      runTool(tools.sleep);
      break;
    case SystemAction::missionControl:
      if (!tools.missionControlApplication.empty()) {
        // As with locking, a configured application without a workspace service does nothing
        // instead of falling back to the key.
        if (services_.workspace) services_.workspace->openApplication(tools.missionControlApplication);
      } else {
        press(key::kUpArrow, {Modifier::control});
      }
      break;
    case SystemAction::appExpose:
      press(key::kDownArrow, {Modifier::control});
      break;
    case SystemAction::spaceLeft:
      press(key::kLeftArrow, {Modifier::control});
      break;
    case SystemAction::spaceRight:
      press(key::kRightArrow, {Modifier::control});
      break;
    case SystemAction::showDesktop:
      press(key::kF11, {});
      break;
    case SystemAction::spotlight:
      press(key::kSpace, {Modifier::command});
      break;
    case SystemAction::appSwitcher:
      press(key::kTab, {Modifier::command});
      break;
    case SystemAction::screenshot:
      press(key::k3, {Modifier::command, Modifier::shift});
      break;
    case SystemAction::wakeDisplay:
      wakeDisplay();
      // The switch has no default, so a new action needs its own case here or it is ignored.
      break;
  }
}

void SystemActions::runTool(const platform::ToolCommand& command) {
  if (services_.processRunner) services_.processRunner->launch(command);
}

}  // namespace corvane::system
