// AppController on the fake workspace and virtual time: the running and
// installed lists, the debounced change report, the display an application's
// window is attributed to, and activation, launch and quit.

#include "context/app_controller.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_environment.hpp"

namespace corvane::context {
namespace {

using platform::ApplicationWindow;
using platform::RunningApplicationInfo;
using platform::WorkspaceEvent;

// Builds a running application whose path follows from its ID: org.example.Terminal gives
// /apps/org.example.Terminal.desktop. Without an ID there is no path either, which is how a test
// gets an application that the running list leaves out. The path is built before the ID is moved
// from.
RunningApplicationInfo app(std::int32_t pid, std::string name, std::optional<std::string> id, bool regular = true) {
  std::optional<std::string> path;
  if (id) path = "/apps/" + *id + ".desktop";
  return {pid, std::move(name), std::move(id), std::move(path), regular};
}

class AppControllerTest : public ::testing::Test {
 protected:
  AppControllerTest() {
    // Display 1 covers x from 0 to 1000 and display 2 from 1000 to 2000, both 800 high. A window
    // at x 1100 in the tests below is therefore on display 2, and one at x 100 on display 1.
    fake.displayLayout->displays = {{1, {0, 0, 1000, 800}}, {2, {1000, 0, 1000, 800}}};
    controller = AppController::create(fake.runtime, fake.applications, fake.displayLayout);
    // Both callbacks are set before start(), so nothing the controller reports from then on is
    // missed. Change reports are kept as virtual times, display reports as display IDs.
    controller->onRunningAppsChanged = [this] { changes.push_back(fake.runtime.now()); };
    controller->onActiveAppDisplayChanged = [this](std::uint32_t display) { activeDisplays.push_back(display); };
    controller->start();
  }

  struct Answer {
    std::vector<protocol::AppInfo> running;
    std::optional<std::vector<protocol::AppInfo>> installed;
  };
  // Turns the asynchronous request into a plain call by draining the runtime before it returns,
  // which also keeps the captured local valid while the completion runs. Since runUntilIdle does
  // not advance time, delayed work stays pending.
  Answer request(bool includeInstalled) {
    std::optional<Answer> answer;
    controller->requestApps(includeInstalled, [&](auto running, auto installed) {
      answer = Answer{std::move(running), std::move(installed)};
    });
    EXPECT_FALSE(answer) << "the completion runs on the main queue, later";
    fake.runtime.runUntilIdle();
    EXPECT_TRUE(answer);
    // If the completion never ran, the check above has already failed; an empty answer lets the
    // test go on without reading an empty optional.
    return answer.value_or(Answer{});
  }

  platform::fake::FakeEnvironment fake;
  std::shared_ptr<AppController> controller;
  std::vector<double> changes;
  std::vector<std::uint32_t> activeDisplays;
};

TEST_F(AppControllerTest, RunningListKeepsRegularApplicationsWithAPathAndMarksTheFrontOne) {
  auto& workspace = *fake.applications;
  // Of the four, pid 11 drops out because it is not regular and pid 12 because it has no path.
  // That leaves pids 10 and 13, in the order the workspace gave them.
  workspace.running = {
      app(10, "Terminal", "org.example.Terminal"),
      app(11, "Tray agent", "org.example.Agent", /*regular=*/false),
      app(12, "Unmatched", std::nullopt),
      app(13, "", "org.example.Editor"),
  };
  workspace.front = workspace.running[3];
  workspace.icons["/apps/org.example.Terminal.desktop"] = {1, 2, 3};

  const auto answer = request(false);
  EXPECT_FALSE(answer.installed);
  ASSERT_EQ(answer.running.size(), 2u);
  EXPECT_EQ(answer.running[0], (protocol::AppInfo{"Terminal", "org.example.Terminal",
                                                  "/apps/org.example.Terminal.desktop", base::Bytes{1, 2, 3}, true, false}));
  // Nameless: listed under its file name without the extension.
  EXPECT_EQ(answer.running[1].name, "org.example.Editor");
  EXPECT_FALSE(answer.running[1].icon);
  EXPECT_TRUE(answer.running[1].isActive);

  // No front application: nothing is marked.
  workspace.front.reset();
  for (const auto& info : request(false).running) EXPECT_FALSE(info.isActive) << info.name;
}

TEST_F(AppControllerTest, IconsAreDrawnOncePerPathButFailuresAreTriedAgain) {
  auto& workspace = *fake.applications;
  workspace.running = {app(10, "Terminal", "org.example.Terminal"), app(11, "Editor", "org.example.Editor")};
  workspace.icons["/apps/org.example.Terminal.desktop"] = {1};
  request(false);
  request(false);
  // The first request asks for both icons. Terminal's is found and cached, Editor's is not, so the
  // second request asks for Editor alone: three lookups in all. The failure takes no place in the
  // cache, hence the single entry below.
  EXPECT_EQ(workspace.iconRequests,
            (std::vector<std::string>{"/apps/org.example.Terminal.desktop", "/apps/org.example.Editor.desktop",
                                      "/apps/org.example.Editor.desktop"}));
  std::optional<std::pair<std::size_t, std::size_t>> size;
  controller->readIconCacheSize([&](std::size_t entries, std::size_t bytes) { size = {entries, bytes}; });
  fake.runtime.runUntilIdle();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 1u);
}

TEST_F(AppControllerTest, InstalledListIsSortedByNameKeepsDuplicatesAndIsScannedOnce) {
  auto& workspace = *fake.applications;
  // The input is out of order on purpose. Case is ignored and digit runs compare by value, so
  // Editor 9 comes before editor 10; the nameless entry sorts under its file name, aaa-tool; the
  // two Zed entries have equal names and keep the order they were given in.
  workspace.installed = {
      {"Zed", "org.example.Zed", "/usr/share/applications/org.example.Zed.desktop"},
      {"editor 10", "org.example.Editor10", "/usr/share/applications/org.example.Editor10.desktop"},
      {"Editor 9", "org.example.Editor9", "/usr/share/applications/org.example.Editor9.desktop"},
      {"Zed", "org.example.Zed", "/home/u/.local/share/applications/org.example.Zed.desktop"},
      {"", std::nullopt, "/usr/share/applications/aaa-tool.desktop"},
  };
  const auto first = request(true);
  ASSERT_TRUE(first.installed);
  std::vector<std::string> order;
  for (const auto& info : *first.installed) {
    order.push_back(info.name + " " + info.path);
    EXPECT_FALSE(info.isRunning);
    EXPECT_FALSE(info.isActive);
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "aaa-tool /usr/share/applications/aaa-tool.desktop",
                       "Editor 9 /usr/share/applications/org.example.Editor9.desktop",
                       "editor 10 /usr/share/applications/org.example.Editor10.desktop",
                       "Zed /usr/share/applications/org.example.Zed.desktop",
                       "Zed /home/u/.local/share/applications/org.example.Zed.desktop",
                   }));

  // With the workspace emptied, an equal second answer can only come from the result of the first
  // scan.
  workspace.installed.clear();
  EXPECT_EQ(request(true).installed, first.installed);
  EXPECT_EQ(workspace.installedScans, 1);
}

TEST_F(AppControllerTest, NotificationsInABurstAreToldOnceAfterTheLast) {
  const double start = fake.runtime.now();
  auto& workspace = *fake.applications;
  // The three events come at 0, 0.1 and 0.2 seconds, and each one restarts the wait, so the single
  // report is due one debounce interval after 0.2. This needs an interval longer than the
  // 0.1-second gaps, or an earlier event would be told on its own.
  workspace.emit(WorkspaceEvent::Kind::launched, app(10, "A", "a"));
  fake.runtime.advance(0.1);
  workspace.emit(WorkspaceEvent::Kind::terminated, app(11, "B", "b"));
  fake.runtime.advance(0.1);
  workspace.emit(WorkspaceEvent::Kind::launched, app(12, "C", "c"));
  fake.runtime.advance(1.0);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_NEAR(changes[0] - start, 0.2 + kRunningAppsDebounceSeconds, 1e-9);

  // Nothing is told once the controller has stopped watching.
  controller->stop();
  workspace.emit(WorkspaceEvent::Kind::launched, app(13, "D", "d"));
  fake.runtime.advance(1.0);
  EXPECT_EQ(changes.size(), 1u);
}

// One window frame and the display it should be attributed to. The name becomes part of the test's
// name, so it may hold only letters, digits and underscores.
struct DisplayCase {
  const char* name;
  platform::Rect frame;
  std::optional<std::uint32_t> expected;
};

class WindowDisplayTest : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(WindowDisplayTest, AttributesTheWindowAsTheSwitcherDoes) {
  // Two displays side by side with a 200-point gap between them.
  const std::vector<platform::DisplayBounds> displays{{7, {0, 0, 1000, 800}}, {9, {1200, 0, 1000, 800}}};
  EXPECT_EQ(displayForWindow(GetParam().frame, displays), GetParam().expected);
}

// MostlyRight spans x 900 to 1400: its centre, 1150, is in the gap, and it overlaps the first
// display by 100 points and the second by 200, so 9 wins. Evenly spans 900 to 1300 and overlaps
// each by 100, so the first is kept. A frame that touches neither display also falls back to the
// first.
INSTANTIATE_TEST_SUITE_P(
    Frames, WindowDisplayTest,
    ::testing::Values(DisplayCase{"CentreOnTheFirst", {100, 100, 400, 300}, 7u},
                      DisplayCase{"CentreOnTheSecond", {1300, 100, 400, 300}, 9u},
                      // Centre in the gap: the larger overlap wins.
                      DisplayCase{"StraddlesTheGapMostlyRight", {900, 100, 500, 300}, 9u},
                      DisplayCase{"StraddlesTheGapMostlyLeft", {700, 100, 560, 300}, 7u},
                      // Equal overlap: the first display keeps it.
                      DisplayCase{"StraddlesTheGapEvenly", {900, 100, 400, 300}, 7u},
                      DisplayCase{"OverlapsNothing", {5000, 5000, 100, 100}, 7u}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The fallback to the first display needs a display to exist; an empty list gives no value.
TEST(WindowDisplayNoDisplays, AnswersNone) { EXPECT_FALSE(displayForWindow({0, 0, 100, 100}, {})); }

TEST_F(AppControllerTest, ActivationReportsTheDisplayOfTheFrontUsableWindow) {
  auto& workspace = *fake.applications;
  // Only the last window passes every condition for pid 10. The first three lie on display 1, so
  // choosing one of them would report 1 instead of 2.
  workspace.windows = {
      {10, {0, 0, 20, 500}, true, true},        // too narrow
      {10, {100, 100, 300, 300}, false, true},  // a panel, not a window
      {11, {50, 50, 300, 300}, true, true},     // another application
      {10, {1500, 100, 300, 300}, true, false}, // minimised
      {10, {1100, 100, 300, 300}, true, true},
  };
  workspace.emit(WorkspaceEvent::Kind::activated, app(10, "A", "a"));
  // No time has been advanced since the event: the first lookup happens inside the notification
  // itself, and later ones are needed only when it finds nothing.
  EXPECT_EQ(activeDisplays, (std::vector<std::uint32_t>{2}));

  // No usable window: nothing is reported, however long one waits.
  workspace.emit(WorkspaceEvent::Kind::activated, app(12, "B", "b"));
  fake.runtime.advance(5.0);
  EXPECT_EQ(activeDisplays.size(), 1u);
}

TEST_F(AppControllerTest, AnApplicationActivatedBeforeItsWindowIsShownIsReportedOnceItIs) {
  auto& workspace = *fake.applications;
  workspace.windows = {{10, {1100, 100, 300, 300}, true, false}};  // still being mapped
  workspace.emit(WorkspaceEvent::Kind::activated, app(10, "A", "a"));
  fake.runtime.advance(0.3);
  EXPECT_TRUE(activeDisplays.empty());
  // No event announces this change, so only a repeated lookup can notice it, and one has to fall
  // within the next 0.1 seconds.
  workspace.windows[0].onScreen = true;
  fake.runtime.advance(0.1);
  EXPECT_EQ(activeDisplays, (std::vector<std::uint32_t>{2}));
  fake.runtime.advance(2.0);
  EXPECT_EQ(activeDisplays.size(), 1u) << "told once";

  // Another activation takes over a lookup still going on.
  workspace.windows = {{10, {1100, 100, 300, 300}, true, false}, {11, {100, 100, 300, 300}, true, true}};
  workspace.emit(WorkspaceEvent::Kind::activated, app(10, "A", "a"));
  workspace.emit(WorkspaceEvent::Kind::activated, app(11, "B", "b"));
  // Window 10 becomes usable after pid 11 took over. If the older lookup were still going on, it
  // would now add a report for display 2; the checks below expect display 1 as the last report and
  // two reports in total.
  workspace.windows[0].onScreen = true;
  fake.runtime.advance(2.0);
  EXPECT_EQ(activeDisplays.back(), 1u);
  EXPECT_EQ(activeDisplays.size(), 2u);
}

TEST_F(AppControllerTest, ActivatingAMinimisedApplicationRaisesItAndReportsItsDisplayOnceShown) {
  auto& workspace = *fake.applications;
  workspace.running = {app(10, "A", "a")};
  workspace.windows = {{10, {1100, 100, 300, 300}, true, false}};
  std::vector<std::uint32_t> reported;
  // The application is raised at once and again after kActivateRaiseAgainSeconds. The first lookup
  // finds only a minimised window and reports nothing, so the one report comes with the second
  // raise.
  controller->activate("a", [&](std::uint32_t display) { reported.push_back(display); });
  EXPECT_EQ(workspace.activated, (std::vector<std::int32_t>{10}));
  EXPECT_TRUE(reported.empty()) << "still minimised when first looked at";

  workspace.windows[0].onScreen = true;  // the window manager shows it again
  fake.runtime.advance(kActivateRaiseAgainSeconds);
  EXPECT_EQ(workspace.activated, (std::vector<std::int32_t>{10, 10}));
  EXPECT_EQ(reported, (std::vector<std::uint32_t>{2}));
  EXPECT_TRUE(workspace.launched.empty());
}

TEST_F(AppControllerTest, ActivatingAVisibleApplicationReportsItsDisplayTwice) {
  auto& workspace = *fake.applications;
  workspace.running = {app(10, "A", "a")};
  workspace.windows = {{10, {100, 100, 300, 300}, true, true}};
  std::vector<std::uint32_t> reported;
  // The window is visible, so display 1 is reported before activate() returns. The second report,
  // after the repeated raise, finds no window and falls back on that first answer.
  controller->activate("a", [&](std::uint32_t display) { reported.push_back(display); });
  workspace.windows.clear();  // closed in between: the first answer is repeated
  fake.runtime.advance(1);
  EXPECT_EQ(reported, (std::vector<std::uint32_t>{1, 1}));
}

TEST_F(AppControllerTest, ActivatingAnInstalledApplicationStartsIt) {
  auto& workspace = *fake.applications;
  workspace.installed = {{"B", "b", "/apps/b.desktop"}};
  // Maps a path to the pid its launch yields; a path without an entry here is refused. Since b is
  // not running, activate() looks it up among the installed applications, starts it and then
  // raises pid 77 twice, as it does for a running one. The null callback shows that a caller need
  // not ask for the display.
  workspace.launchable["/apps/b.desktop"] = 77;
  controller->activate("b", nullptr);
  fake.runtime.advance(1);
  EXPECT_EQ(workspace.launched, (std::vector<std::string>{"/apps/b.desktop"}));
  EXPECT_EQ(workspace.activated, (std::vector<std::int32_t>{77, 77}));

  // Neither running nor installed: nothing at all.
  workspace.launched.clear();
  workspace.activated.clear();
  controller->activate("nowhere", [](std::uint32_t) { ADD_FAILURE() << "no display for an unknown application"; });
  fake.runtime.advance(1);
  EXPECT_TRUE(workspace.launched.empty());
  EXPECT_TRUE(workspace.activated.empty());
}

TEST_F(AppControllerTest, LaunchRaisesTheNewApplicationOnceItHadTimeToShowAWindow) {
  auto& workspace = *fake.applications;
  workspace.launchable["/apps/b.desktop"] = 77;
  std::vector<std::uint32_t> reported;
  controller->launch("/apps/b.desktop", [&](std::uint32_t display) { reported.push_back(display); });
  // The window appears only after launch() has returned, as with a real start. Nothing is raised
  // until the full delay has passed: 0.01 seconds before it the list is still empty, and the last
  // step brings one raise and the report for display 2.
  workspace.windows = {{77, {1100, 100, 300, 300}, true, true}};
  fake.runtime.advance(kLaunchRaiseDelaySeconds - 0.01);
  EXPECT_TRUE(workspace.activated.empty());
  fake.runtime.advance(0.01);
  EXPECT_EQ(workspace.activated, (std::vector<std::int32_t>{77}));
  EXPECT_EQ(reported, (std::vector<std::uint32_t>{2}));

  // A path the workspace refuses: nothing follows.
  controller->launch("/tmp/evil.desktop", [](std::uint32_t) { ADD_FAILURE(); });
  fake.runtime.advance(1);
  EXPECT_EQ(workspace.activated.size(), 1u);
}

TEST_F(AppControllerTest, QuitAsksEveryInstanceAndNothingElse) {
  auto& workspace = *fake.applications;
  // Two instances share the ID xterm under different pids. Both must be asked to quit, in list
  // order, while pid 11 is left alone.
  workspace.running = {app(10, "XTerm", "xterm"), app(11, "Editor", "editor"), app(12, "XTerm", "xterm")};
  controller->quit("xterm");
  EXPECT_EQ(workspace.terminated, (std::vector<std::int32_t>{10, 12}));
}

TEST_F(AppControllerTest, ACompletionAfterTheControllerIsGoneNeverRuns) {
  fake.applications->running = {app(10, "A", "a")};
  bool called = false;
  controller->requestApps(true, [&](auto, auto) { called = true; });
  // Drops the test's reference while the request is still queued. The pending work must not keep
  // the controller alive or call the completion without it. The observer count then shows that
  // destruction alone ends the watching, with no call to stop().
  controller.reset();
  fake.runtime.runUntilIdle();
  EXPECT_FALSE(called);
  EXPECT_EQ(fake.applications->observerCount(), 0u);
}

}  // namespace
}  // namespace corvane::context
