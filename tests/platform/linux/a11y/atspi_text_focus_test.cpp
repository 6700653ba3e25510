// The text-focus monitor against a real GTK 3 application over AT-SPI: a
// private Xvfb, a private session bus whose accessibility bus is started on
// demand, the GTK window with an entry, a text view and a button. Focus moves
// between them; the monitor reports editing with a caret inside the entry,
// counts clicks into it as taps and writes the status lines. The polls run
// for real; a wait ends when the expected report arrives (its limit only
// catches a hang).

#include "platform/linux/a11y/atspi_accessibility.hpp"

#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/manual_runtime.hpp"
#include "context/text_focus_monitor.hpp"
#include "integration/child_process.hpp"
#include "platform/fake/fake_application_workspace.hpp"
#include "platform/linux/x11/x11_display_layout.hpp"
#include "platform/linux/x11/x11_window_frames.hpp"
#include "support/private_session_bus.hpp"
#include "support/x_test_display.hpp"

namespace corvane::platform::a11y {
namespace {

using namespace std::chrono_literals;

TEST(AtspiRoleTableTest, TextRolesMapOntoTheMonitorsVocabulary) {
  EXPECT_EQ(roleName(ATSPI_ROLE_ENTRY, false, false), "AXTextField");
  EXPECT_EQ(roleName(ATSPI_ROLE_PASSWORD_TEXT, false, false), "AXTextField");
  EXPECT_EQ(roleName(ATSPI_ROLE_SPIN_BUTTON, false, false), "AXTextField");
  EXPECT_EQ(roleName(ATSPI_ROLE_TEXT, false, false), "AXTextArea");
  EXPECT_EQ(roleName(ATSPI_ROLE_TEXT, false, true), "AXTextField") << "GTK's entries";
  EXPECT_EQ(roleName(ATSPI_ROLE_TERMINAL, false, false), "AXTextArea");
  EXPECT_EQ(roleName(ATSPI_ROLE_COMBO_BOX, true, false), "AXComboBox");
  EXPECT_EQ(roleName(ATSPI_ROLE_COMBO_BOX, false, false), "AXPopUpButton");
  EXPECT_EQ(roleName(ATSPI_ROLE_DOCUMENT_WEB, false, false), "AXWebArea");
  EXPECT_EQ(roleName(ATSPI_ROLE_PUSH_BUTTON, false, false), "AXButton");
  EXPECT_EQ(roleName(ATSPI_ROLE_TREE_TABLE, false, false), "tree table") << "roles outside the table keep their name";
}

class AtspiTextFocusTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef CORVANE_GTK_TEXT_WINDOW
    GTEST_SKIP() << "built without GTK 3";
#else
    std::string error;
    display = corvane::testing::XTestDisplay::xvfb(1024, 768, &error);
    if (!display) GTEST_SKIP() << "Xvfb is not available: " << error;
    ::setenv("DISPLAY", display->name().c_str(), 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    // The accessibility switch is a desktop setting: kept in memory here, so
    // the test leaves the machine's settings alone.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    bus = corvane::testing::PrivateSessionBus::start(&error);
    if (!bus) GTEST_SKIP() << "no session bus: " << error;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);

    app = std::make_unique<corvane::testing::ChildProcess>(
        std::vector<std::string>{CORVANE_GTK_TEXT_WINDOW},
        std::vector<std::string>{"GSETTINGS_BACKEND=memory", "GTK_A11Y=atspi"});
    ASSERT_EQ(app->readLine(30s), "ready") << app->drainStderr();
    std::istringstream frame(app->readLine(5s).value_or(""));
    std::string name;
    frame >> name >> entry.x >> entry.y >> entry.width >> entry.height;
    ASSERT_EQ(name, "entry");

    accessibility = AtspiAccessibility::start();
    if (!waitFor([&] { return accessibility->isTrusted(); })) GTEST_SKIP() << "the accessibility bus does not answer";
    applications = std::make_shared<fake::FakeApplicationWorkspace>();
    applications->front = RunningApplicationInfo{app->pid(), "Text window", "text-window", {}, true};
    layout = x11::X11DisplayLayout::open(display->name());
    frames = x11::X11WindowFrames::open(display->name());
    monitor = context::TextFocusMonitor::create(runtime, {accessibility, frames, applications, layout});
    monitor->isNeeded = [] { return true; };
    monitor->onChange = [this](const protocol::TextFocusInfo& info) { reports.push_back(info); };
    monitor->onStatus = [this](const std::string& line) { status = line; };
    monitor->start();
#endif
  }

  void TearDown() override {
    monitor.reset();
    accessibility.reset();
    if (app) {
      app->writeAll("quit\n");
      app->wait(5s);
    }
  }

  static bool waitFor(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  void command(const std::string& line) {
    app->writeAll(line + "\n");
    ASSERT_EQ(app->readLine(10s), "ok");
  }

  // Polls as the timer would until the status line reads `expected`.
  bool pollUntilStatus(const std::string& expected) {
    return waitFor([&] {
      monitor->tick();
      runtime.runUntilIdle();
      return status == expected;
    });
  }

  base::ManualRuntime runtime;
  std::unique_ptr<corvane::testing::XTestDisplay> display;
  std::unique_ptr<corvane::testing::PrivateSessionBus> bus;
  std::unique_ptr<corvane::testing::ChildProcess> app;
  Rect entry;
  std::shared_ptr<AtspiAccessibility> accessibility;
  std::shared_ptr<fake::FakeApplicationWorkspace> applications;
  std::shared_ptr<x11::X11DisplayLayout> layout;
  std::shared_ptr<x11::X11WindowFrames> frames;
  std::shared_ptr<context::TextFocusMonitor> monitor;
  std::vector<protocol::TextFocusInfo> reports;
  std::string status;
};

// Without a front application only the focus events tell where the focus is.
TEST_F(AtspiTextFocusTest, FocusEventsAloneFindTheTextView) {
  applications->front.reset();
  command("focus button");
  command("focus view");
  EXPECT_TRUE(pollUntilStatus("?: text field (AXTextArea)")) << status;
}

TEST_F(AtspiTextFocusTest, FollowsTheFocusThroughEntryButtonAndTextView) {
  command("focus entry");
  ASSERT_TRUE(pollUntilStatus("Text window: text field (AXTextField)")) << status;
  ASSERT_FALSE(reports.empty());
  const auto info = reports.back();
  EXPECT_TRUE(info.editing);
  ASSERT_TRUE(info.caretX && info.caretY && info.caretHeight);
  const double caretX = *info.caretX * 1024, caretY = *info.caretY * 768;
  EXPECT_GE(caretX, entry.x);
  EXPECT_LE(caretX, entry.x + entry.width);
  EXPECT_GE(caretY, entry.y - 1);
  EXPECT_LE(caretY + *info.caretHeight * 768, entry.y + entry.height + 1);
  EXPECT_TRUE(info.windowX && info.windowWidth) << "the focused window from the X server";

  // Each click into the entry is one tap.
  const std::string centre =
      std::to_string(int(entry.x + entry.width / 2)) + " " + std::to_string(int(entry.y + entry.height / 2));
  for (std::int64_t tap = 1; tap <= 2; ++tap) {
    ASSERT_EQ(display->run("xdotool mousemove " + centre + " click 1"), 0);
    monitor->noteClick();
    // Virtual time keeps pace with the real time the application takes.
    ASSERT_TRUE(waitFor([&] {
      runtime.advance(0.05);
      return !reports.empty() && reports.back().tapSequence == tap;
    })) << "reports " << reports.size() << ", status " << status;
    runtime.advance(1);  // the click's lifetime ends
  }

  command("focus button");
  EXPECT_TRUE(pollUntilStatus("Text window: no text field (AXButton)")) << status;
  EXPECT_FALSE(reports.back().editing);

  command("focus view");
  EXPECT_TRUE(pollUntilStatus("Text window: text field (AXTextArea)")) << status;
  EXPECT_TRUE(reports.back().editing);
  EXPECT_TRUE(reports.back().caretY);

  // Polls in a row while nothing moves report nothing: each finds the same
  // element.
  const auto before = reports.size();
  for (int i = 0; i < 6; ++i) {
    monitor->tick();
    runtime.runUntilIdle();
  }
  EXPECT_EQ(reports.size(), before);
  EXPECT_EQ(status, "Text window: text field (AXTextArea)");
}

}  // namespace
}  // namespace corvane::platform::a11y
