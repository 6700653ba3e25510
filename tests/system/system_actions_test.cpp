// System buttons: which shortcut each one presses, which tool it runs, and
// how long a display wake holds the display awake.

#include "system/system_actions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/fake/fake_environment.hpp"

namespace corvane::system {
namespace {

using protocol::Modifier;
using protocol::SystemAction;

// Drives SystemActions with fake services and records what comes out: key presses in the fixture's
// list, tool launches, opened applications and power assertions in the fakes. A test adjusts env
// first, then calls make(), performs actions and compares the records. Press has a defaulted
// equality so that whole lists can be compared, which also catches an extra or missing press.
struct Press {
  std::uint16_t keyCode;
  std::vector<Modifier> modifiers;
  friend bool operator==(const Press&, const Press&) = default;
};

class SystemActionsTest : public ::testing::Test {
 protected:
  // The key callback captures this and appends to presses, so the returned object must not press
  // keys after the fixture is gone.
  std::unique_ptr<SystemActions> make() {
    return std::make_unique<SystemActions>(env.runtime, env.environment.system,
                                           [this](std::uint16_t keyCode, const std::vector<Modifier>& modifiers) {
                                             presses.push_back({keyCode, modifiers});
                                           });
  }

  platform::fake::FakeEnvironment env;
  std::vector<Press> presses;
};

TEST_F(SystemActionsTest, SystemActionsPressTheirShortcutsOrRunTheirTools) {
  struct Case {
    SystemAction action;
    Press press;
  };
  // An empty modifier list, as for showDesktop, expects the bare key with nothing held.
  const Case keyActions[] = {
      {SystemAction::lockScreen, {12, {Modifier::control, Modifier::command}}},
      {SystemAction::appExpose, {125, {Modifier::control}}},
      {SystemAction::spaceLeft, {123, {Modifier::control}}},
      {SystemAction::spaceRight, {124, {Modifier::control}}},
      {SystemAction::showDesktop, {103, {}}},
      {SystemAction::spotlight, {49, {Modifier::command}}},
      {SystemAction::appSwitcher, {48, {Modifier::command}}},
      {SystemAction::screenshot, {20, {Modifier::command, Modifier::shift}}},
  };
  auto actions = make();
  for (const auto& c : keyActions) {
    // Clearing before the action makes the comparison mean exactly one press for this action, with
    // none left over from the previous row.
    presses.clear();
    actions->perform(c.action);
    EXPECT_EQ(presses, std::vector<Press>{c.press}) << static_cast<int>(c.action);
  }

  presses.clear();
  // These three go through services instead of the keyboard: two launch a tool, in this order, and
  // Mission Control opens as an application because the environment has a path for it.
  actions->perform(SystemAction::displaySleep);
  actions->perform(SystemAction::sleep);
  actions->perform(SystemAction::missionControl);
  EXPECT_TRUE(presses.empty());
  EXPECT_EQ(env.processRunner->launched, (std::vector<platform::ToolCommand>{{"/usr/bin/pmset", {"displaysleepnow"}},
                                                                             {"/usr/bin/pmset", {"sleepnow"}}}));
  EXPECT_TRUE(env.processRunner->waited.empty());  // never waited for
  EXPECT_EQ(env.workspace->openedApplications, std::vector<std::string>{"/System/Applications/Mission Control.app"});
}

TEST_F(SystemActionsTest, PlatformToolsAndTheMissionControlShortcutComeFromTheEnvironment) {
  env.environment.system.tools.displaySleep = {"/usr/bin/xset", {"dpms", "force", "off"}};
  // With no application path, missionControl falls back to a shortcut, seen below as key 126 with
  // control.
  env.environment.system.tools.missionControlApplication.clear();
  env.processRunner->canLaunch = false;  // a failed launch is swallowed
  auto linuxLike = make();
  linuxLike->perform(SystemAction::displaySleep);
  linuxLike->perform(SystemAction::missionControl);
  // The fake records the attempt even though canLaunch is false, so the command can still be
  // checked after the failed launch.
  EXPECT_EQ(env.processRunner->launched.back(), (platform::ToolCommand{"/usr/bin/xset", {"dpms", "force", "off"}}));
  EXPECT_EQ(presses, (std::vector<Press>{{126, {Modifier::control}}}));
}

TEST_F(SystemActionsTest, LockingRunsTheDesktopsLockToolWhereItHasOne) {
  // A configured lock tool replaces the control and command shortcut that the first test expects
  // for the same action.
  env.environment.system.tools.lockScreen = {"/usr/bin/loginctl", {"lock-session"}};
  make()->perform(SystemAction::lockScreen);
  EXPECT_TRUE(presses.empty()) << "no shortcut stands in for the lock";
  EXPECT_EQ(env.processRunner->launched, (std::vector<platform::ToolCommand>{{"/usr/bin/loginctl", {"lock-session"}}}));
}

TEST_F(SystemActionsTest, WakeDisplayHoldsEachAssertionForFiveSeconds) {
  auto actions = make();
  actions->perform(SystemAction::wakeDisplay);
  // The two wakes overlap: the first runs from 0 to 5 seconds, the second from 2 to 7. The second
  // neither extends nor replaces the first, so two assertions are declared.
  env.runtime.advance(2);
  actions->wakeDisplay();
  EXPECT_EQ(env.power->declared, (std::vector<std::string>{"Pallimo wake", "Pallimo wake"}));
  // The clock now stands at 4.999 seconds, just short of the first release. The next step takes it
  // to 5.001, which releases assertion 1 while assertion 2 stays held.
  env.runtime.advance(2.999);
  EXPECT_TRUE(env.power->released.empty());
  env.runtime.advance(0.002);
  EXPECT_EQ(env.power->released, std::vector<std::uint32_t>{1});
  actions.reset();  // released even without the actions
  // This reaches 7.001 seconds, past the end of the second hold.
  env.runtime.advance(2);
  EXPECT_EQ(env.power->released, (std::vector<std::uint32_t>{1, 2}));

  // A failed declaration leaves nothing to release, so no timer may be scheduled. Both earlier
  // timers have already fired, which lets the check ask for no pending delay at all.
  env.power->fails = true;
  make()->wakeDisplay();
  EXPECT_FALSE(env.runtime.nextPendingDelay());
}

TEST_F(SystemActionsTest, MissingServicesMakeActionsNoOps) {
  // Empty services and an empty key callback: actions that need a tool, a key press, an
  // application or a power assertion must all return quietly.
  SystemActions bare(env.runtime, platform::SystemServices{}, {});
  bare.perform(SystemAction::sleep);
  bare.perform(SystemAction::spotlight);
  bare.perform(SystemAction::missionControl);
  bare.wakeDisplay();
  // Six seconds goes beyond the five-second hold, so a release wrongly scheduled by wakeDisplay()
  // would run here.
  env.runtime.advance(6);
  EXPECT_TRUE(env.processRunner->launched.empty());
  EXPECT_TRUE(env.power->declared.empty());
}

}  // namespace
}  // namespace corvane::system
