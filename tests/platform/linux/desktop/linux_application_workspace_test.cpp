// The applications of a real X11 desktop: a private Xvfb with Openbox, the
// test's own small X clients, and desktop entries in private application
// folders. The controller and the front-app monitor run on top, on the
// manual runtime's main queue, as they do in the helper.

#include "platform/linux/desktop/linux_application_workspace.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/manual_runtime.hpp"
#include "context/app_controller.hpp"
#include "context/front_app_monitor.hpp"
#include "platform/linux/x11/ewmh_window_tracker.hpp"
#include "platform/linux/x11/x11_display_layout.hpp"
#include "private_application_folders.hpp"
#include "support/private_openbox.hpp"
#include "support/x_test_display.hpp"

// Runs the application workspace against live windows and checks what it reports about them,
// directly and through the controller and the front-app monitor. The fixture brings up a display,
// a window manager and three desktop entries, then opens the workspace on the manual runtime's
// main queue. Tests start client processes and poll with waitFor(), which runs that queue between
// looks, so a check made without waiting may see an older state. The two-monitor fixture prepares
// its own display and then shares the rest of the set-up.
extern char** environ;

namespace corvane::platform::desktop {
namespace {

using testing::PrivateApplicationFolders;
using testing::PrivateOpenbox;
using testing::XTestDisplay;

// The entries' Exec lines name this same file, so a client started from it can be tied to an entry
// by its program as well as by its window class.
const std::string kClient = std::string(CORVANE_BINARY_DIR) + "/tests/corvane-test-window";

// Members are destroyed in reverse order: the workspace goes before the window manager and the
// display it talks to, and the runtime whose queue it was given goes after all of them. Keep that
// order when adding a field.
class DesktopApplicationsTest : public ::testing::Test {
 protected:
  void SetUp() override { startDesktop(XTestDisplay::xvfb(1600, 900, &error_)); }

  // Takes a display that is ready for use, so a derived fixture can arrange its monitors first.
  // GTEST_SKIP and ASSERT leave only this function, not its caller; SetUp() therefore calls it
  // last.
  void startDesktop(std::unique_ptr<XTestDisplay> display) {
    if (::access(kClient.c_str(), X_OK) != 0) GTEST_SKIP() << "build corvane-test-window first";
    display_ = std::move(display);
    if (!display_) GTEST_SKIP() << "no X server: " << error_;
    openbox_ = std::make_unique<PrivateOpenbox>(display_->name());
    if (!openbox_->available()) GTEST_SKIP() << openbox_->reason();
    folders_.writeEntry(folders_.userApplications(), "org.corvane.Alpha.desktop", "Alpha",
                        kClient + " --class alpha Alpha --app-id org.corvane.Alpha");
    folders_.writeEntry(folders_.userApplications(), "beta.desktop", "Beta", kClient + " --class beta Beta");
    folders_.writeEntry(folders_.userApplications(), "helperx.desktop", "Helper", kClient + " --class helperx Helperx",
                        "NoDisplay=true\n");
    workspace_ = LinuxApplicationWorkspace::open(display_->name(), runtime_.mainQueue());
    ASSERT_TRUE(workspace_);
  }

  void TearDown() override {
    // Runs after a skipped set-up too, when the list is empty. Waiting for each client reaps it
    // while the display is still up, since the members are destroyed only afterwards.
    for (const pid_t pid : clients_) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Starts one of the test's X clients; its process ID. `program` is the
  // client's file, or a copy under another name.
  pid_t startClient(std::vector<std::string> arguments, const std::string& program = kClient) {
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    // The pointers refer into the strings of `arguments`, which must not change from here until
    // the spawn. The null pointer after them marks the end of the list.
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The client gets DISPLAY and nothing else from the environment, so settings of the session
    // running the tests do not reach it.
    std::vector<std::string> env = {"DISPLAY=" + display_->name()};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    clients_.push_back(pid);
    return pid;
  }

  // Runs the main queue until `done` holds. Each step is short; the cap
  // only guards against a window manager that stopped answering.
  bool waitFor(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The limit is measured on the steady clock, apart from the runtime's own time, which the
    // tests move with advance(). The queue runs before `done` is asked, so the condition sees what
    // has just been delivered.
    while (std::chrono::steady_clock::now() < giveUp) {
      runtime_.runUntilIdle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Asks the workspace anew on every call and gives nothing for a process it does not list, which
  // lets tests wait for both arrival and departure.
  std::optional<RunningApplicationInfo> running(std::int32_t pid) {
    for (auto& app : workspace_->runningApplications())
      if (app.processID == pid) return app;
    return std::nullopt;
  }

  // Reaps the client if it has ended and takes it off the list, so that TearDown() does not signal
  // a process ID the system may have given to another process.
  bool hasExited(pid_t pid) {
    // Needed when two clients are polled together: once the first is reaped, a second waitpid()
    // for it would return -1, and the joint condition could never become true. It also makes the
    // answer true for a process that startClient() did not start.
    if (std::find(clients_.begin(), clients_.end(), pid) == clients_.end()) return true;  // reaped before
    if (::waitpid(pid, nullptr, WNOHANG) != pid) return false;
    std::erase(clients_, pid);
    return true;
  }

  std::string error_;
  base::ManualRuntime runtime_;
  PrivateApplicationFolders folders_;
  std::unique_ptr<XTestDisplay> display_;
  std::unique_ptr<PrivateOpenbox> openbox_;
  std::shared_ptr<LinuxApplicationWorkspace> workspace_;
  // Clients started and not yet reaped.
  std::vector<pid_t> clients_;
};

TEST_F(DesktopApplicationsTest, RunningListHasTheRegularApplicationsWithTheActiveOneMarked) {
  const pid_t helper = startClient({"--class", "helperx", "Helperx"});
  // A program no entry starts (the entries' Exec names the client's file).
  const std::string strangerProgram = folders_.root() + "/stranger-program";
  std::filesystem::copy_file(kClient, strangerProgram);
  std::filesystem::permissions(strangerProgram, std::filesystem::perms::owner_all);
  const pid_t stranger = startClient({"--class", "stranger", "Stranger"}, strangerProgram);
  // Has the same class as the beta entry, so only the window type can keep it from counting as
  // regular.
  const pid_t dock = startClient({"--class", "beta", "Beta", "--type", "dock"});
  const pid_t alpha = startClient({"--class", "alpha", "Alpha", "--app-id", "org.corvane.Alpha"});
  // Beta is started only after these four are listed, so that it is the newest window and the one
  // expected in front.
  ASSERT_TRUE(waitFor([&] { return running(alpha) && running(helper) && running(stranger) && running(dock); }));
  const pid_t beta = startClient({"--class", "beta", "Beta"});
  ASSERT_TRUE(waitFor([&] {
    const auto front = workspace_->frontmostApplication();
    return front && front->processID == beta;
  }));

  EXPECT_EQ(running(alpha), (RunningApplicationInfo{alpha, "Alpha", "org.corvane.Alpha",
                                                    folders_.userApplications() + "/org.corvane.Alpha.desktop", true}));
  EXPECT_FALSE(running(helper)->regular) << "its entry is kept out of menus";
  EXPECT_FALSE(running(stranger)->regular) << "no entry";
  EXPECT_FALSE(running(stranger)->bundleID);
  EXPECT_FALSE(running(dock)->regular) << "a dock is not an application window";

  auto controller = context::AppController::create(runtime_, workspace_, nullptr);
  // Empty until the callback has run, which tells "no answer yet" from an answer with no
  // applications.
  std::optional<std::vector<protocol::AppInfo>> listed;
  controller->requestApps(false, [&](auto apps, auto) { listed = std::move(apps); });
  ASSERT_TRUE(waitFor([&] { return listed.has_value(); }));
  std::vector<std::string> rows;
  for (const auto& app : *listed) rows.push_back(app.name + (app.isActive ? " active" : ""));
  // Five clients run, but only two rows are left: the helper, the stranger and the dock are not
  // regular.
  EXPECT_EQ(rows, (std::vector<std::string>{"Alpha", "Beta active"}));
  for (const auto& app : *listed) {
    EXPECT_FALSE(app.icon) << "these entries name no icon and the private folders hold no generic one";
  }
}

TEST_F(DesktopApplicationsTest, LaunchesQuitsAndActivationsAreToldAndAMinimisedApplicationComesBack) {
  std::vector<WorkspaceEvent> events;
  // Observer, monitor and controller are all in place before the first client starts, so the
  // counts below cover every launch.
  workspace_->addObserver([&](const WorkspaceEvent& event) { events.push_back(event); });
  auto monitor = std::make_shared<context::FrontAppMonitor>(workspace_);
  std::vector<protocol::FrontAppInfo> fronts;
  monitor->onChange = [&](const protocol::FrontAppInfo& info) { fronts.push_back(info); };
  monitor->start();
  auto controller = context::AppController::create(runtime_, workspace_, nullptr);
  int pushes = 0;
  controller->onRunningAppsChanged = [&] { ++pushes; };
  controller->start();

  const pid_t alpha = startClient({"--class", "alpha", "Alpha", "--app-id", "org.corvane.Alpha", "--minimised"});
  const pid_t beta = startClient({"--class", "beta", "Beta"});
  const pid_t otherBeta = startClient({"--class", "beta", "Beta"});
  ASSERT_TRUE(waitFor([&] { return running(alpha) && running(beta) && running(otherBeta); }));
  ASSERT_TRUE(waitFor([&] {
    const auto front = workspace_->frontmostApplication();
    // Compares the entry's ID and not a process, because either of the two beta instances may end
    // up in front.
    return front && front->bundleID == "beta";
  }));
  const auto launches = std::count_if(events.begin(), events.end(), [](const WorkspaceEvent& e) {
    return e.kind == WorkspaceEvent::Kind::launched;
  });
  // Launches are counted per process, not per entry: one for alpha and two for beta.
  EXPECT_EQ(launches, 3);
  // However they arrived, the bursts within the debounce are told once.
  runtime_.advance(context::kRunningAppsDebounceSeconds);
  EXPECT_EQ(pushes, 1);

  // Looks the window up afresh on each call, since its state changes during the test; the result
  // is empty while alpha has no window.
  const auto alphaWindow = [&] {
    for (const auto& window : workspace_->windowsFrontToBack())
      if (window.processID == alpha) return std::optional<ApplicationWindow>(window);
    return std::optional<ApplicationWindow>();
  };
  ASSERT_TRUE(alphaWindow());
  EXPECT_FALSE(alphaWindow()->onScreen) << "started minimised";

  // Forgets the earlier changes, so that whatever is found below was caused by the activation.
  fronts.clear();
  controller->activate("org.corvane.Alpha", nullptr);
  // The restored window and the monitor's report may arrive at different moments, so the wait
  // covers both.
  ASSERT_TRUE(waitFor([&] { return alphaWindow() && alphaWindow()->onScreen && !fronts.empty(); }));
  EXPECT_EQ(fronts.back(), (protocol::FrontAppInfo{"Alpha", "org.corvane.Alpha"}));
  EXPECT_EQ(workspace_->frontmostApplication()->processID, alpha);
  EXPECT_EQ(workspace_->windowsFrontToBack().front().processID, alpha) << "raised to the top";

  // Quit asks every instance; each closes its window and exits.
  controller->quit("beta");
  // The end of a process and the workspace noticing it are separate events. This waits for the
  // first and the next wait for the second, with one terminated event for each instance.
  ASSERT_TRUE(waitFor([&] { return hasExited(beta) && hasExited(otherBeta); }));
  ASSERT_TRUE(waitFor([&] {
    return std::count_if(events.begin(), events.end(),
                         [](const WorkspaceEvent& e) { return e.kind == WorkspaceEvent::Kind::terminated; }) == 2;
  }));
  EXPECT_TRUE(running(alpha));
}

TEST_F(DesktopApplicationsTest, LaunchStartsTheEntrysProgramOnThisDisplay) {
  const auto pid = workspace_->launchApplication(folders_.userApplications() + "/beta.desktop");
  ASSERT_TRUE(pid);
  ASSERT_TRUE(waitFor([&] { return running(*pid).has_value(); }));
  EXPECT_EQ(running(*pid)->bundleID, "beta");
  workspace_->terminate(*pid);
  // The launched process is not in `clients_`, so hasExited() would be true at once and TearDown()
  // would not end it. The test therefore closes it through the workspace and waits until it leaves
  // the list.
  ASSERT_TRUE(waitFor([&] { return !running(*pid); }));
}

// Two monitors side by side on the X.Org dummy driver; a window straddling
// them belongs to the one holding its centre.
class TwoMonitorApplicationsTest : public DesktopApplicationsTest {
 protected:
  // Replaces the base set-up instead of extending it. The monitors are arranged before
  // startDesktop(), so the window manager and the workspace find both from the start.
  void SetUp() override {
    auto display = XTestDisplay::dummyXorg(&error_);
    if (!display) GTEST_SKIP() << "the X.Org dummy server cannot run here: " << error_;
    ASSERT_EQ(display->run("xrandr --addmode DUMMY1 1280x720"), 0);
    // The first monitor covers x from 0 to 1919 and the second from 1920 to 3199, so 1920 is the
    // border the geometries below are measured against.
    ASSERT_EQ(display->run("xrandr --output DUMMY0 --mode 1920x1080 --pos 0x0 --primary "
                           "--output DUMMY1 --mode 1280x720 --pos 1920x0"),
              0);
    startDesktop(std::move(display));
  }
};

TEST_F(TwoMonitorApplicationsTest, AnActivatedApplicationIsOnTheDisplayHoldingItsWindowsCentre) {
  auto layout = x11::X11DisplayLayout::open(display_->name());
  ASSERT_TRUE(layout);
  const auto displays = layout->activeDisplays();
  ASSERT_EQ(displays.size(), 2u);
  auto controller = context::AppController::create(runtime_, workspace_, layout);
  std::vector<std::uint32_t> reported;
  controller->onActiveAppDisplayChanged = [&](std::uint32_t display) { reported.push_back(display); };
  controller->start();

  // 1700..2500 wide: most of it, and its centre, on the second monitor.
  // The window manager may hold back focus from a window that appears
  // without user input, so each one is also activated once it runs.
  const pid_t beta = startClient({"--class", "beta", "Beta", "--geometry", "1700", "100", "800", "400"});
  ASSERT_TRUE(waitFor([&] { return running(beta).has_value(); }));
  workspace_->activate(beta);
  // Beta's centre is 1700 + 800 / 2 = 2100, past the border at 1920. Its report must be in before
  // alpha starts, or the count of two below would not show that alpha was reported.
  ASSERT_TRUE(waitFor([&] { return !reported.empty(); }));
  EXPECT_EQ(reported.back(), displays[1].id);

  // Spans 1500 to 2100 with its centre at 1800, so it belongs to the first monitor although 180
  // pixels of it reach into the second.
  const pid_t alpha = startClient({"--class", "alpha", "Alpha", "--geometry", "1500", "100", "600", "400"});
  ASSERT_TRUE(waitFor([&] { return running(alpha).has_value(); }));
  workspace_->activate(alpha);
  ASSERT_TRUE(waitFor([&] { return reported.size() >= 2; }));
  EXPECT_EQ(reported.back(), displays[0].id);
}

}  // namespace
}  // namespace corvane::platform::desktop
