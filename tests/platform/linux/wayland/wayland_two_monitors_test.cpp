// A private headless GNOME Wayland session with two virtual monitors: both
// are listed side by side with one main display, each can be captured,
// absolute positions land on the monitor under them, and a change of the
// display configuration is reported once.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/linux/asio/asio_runtime.hpp"
#include "platform/linux/wayland/mutter_display_change_notifier.hpp"
#include "platform/linux/wayland/wayland_display_layout.hpp"
#include "platform/linux/wayland/wayland_screen_capture.hpp"
#include "support/x11_capture_support.hpp"
#include "wayland_test_session.hpp"

namespace corvane::platform {
namespace {

using testing::WaylandTestSession;

// Two monitors of different sizes share one session for the suite. Each test gets its own
// remote-desktop object, layout and capture, all built on the session's one display configuration,
// so their ids and bounds can be compared directly.
class WaylandTwoMonitorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::PrivateGnomeSession::Options options;
    // The sizes differ in width, height and shape, so mixing up the two monitors shows in the
    // numbers.
    options.monitors = {"1280x720", "800x600"};
    session_ = new WaylandTestSession(options);
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }

  void SetUp() override {
    if (!session_->available()) GTEST_SKIP() << "no headless GNOME session: " << session_->reason();
    // Creating the object is enough for listing and capturing. The test that moves the cursor
    // calls ensureSession itself first.
    remote_ = wayland::MutterRemoteDesktop::create(session_->bus(), session_->displays());
    layout_ = std::make_shared<wayland::WaylandDisplayLayout>(session_->displays(), remote_);
    capture_ = std::make_shared<wayland::WaylandScreenCapture>(session_->bus(), session_->displays());
  }

  static inline WaylandTestSession* session_ = nullptr;
  platform::asio::AsioRuntime runtime_{2};
  std::shared_ptr<wayland::MutterRemoteDesktop> remote_;
  std::shared_ptr<wayland::WaylandDisplayLayout> layout_;
  std::shared_ptr<wayland::WaylandScreenCapture> capture_;
};

TEST_F(WaylandTwoMonitorsTest, BothMonitorsAreListedSideBySide) {
  const auto displays = layout_->activeDisplays();
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_NE(displays[0].id, displays[1].id);
  const Rect& first = displays[0].bounds;
  const Rect& second = displays[1].bounds;
  // The sum is 2080 whichever monitor is listed first, so the test does not depend on their order.
  EXPECT_EQ(first.width + second.width, 1280 + 800);
  // They touch and do not overlap.
  EXPECT_TRUE(first.maxX() == second.minX() || second.maxX() == first.minX());
  const auto screens = capture_->screens();
  ASSERT_EQ(screens.size(), 2u);
  // Layout and capture must list the monitors in the same order with the same ids, because an id
  // from one is used with the other.
  EXPECT_EQ(screens[0].id, displays[0].id);
  EXPECT_EQ(screens[1].id, displays[1].id);
  EXPECT_TRUE(capture_->mainDisplayID() == displays[0].id || capture_->mainDisplayID() == displays[1].id);
  EXPECT_EQ(layout_->mainDisplay(), capture_->mainDisplayID());
}

TEST_F(WaylandTwoMonitorsTest, EachMonitorCanBeCaptured) {
  for (const auto& display : capture_->screens()) {
    // A new sink for each monitor, so a frame from the first cannot satisfy the wait for the
    // second.
    testing::FrameSink sink;
    CaptureConfiguration config;
    config.width = 160;
    // 160x120 is 4:3 like the 800x600 monitor but unlike the 1280x720 one, so both a matching and
    // a differing shape are captured.
    config.height = 120;
    config.pixelFormat = PixelFormat::bgra;
    config.scalesToFit = false;
    CaptureHandlers handlers;
    handlers.onScreenFrame = sink.handler();
    const auto queue = runtime_.makeQueue("test.capture");
    auto made = capture_->makeStream(display, config, std::move(handlers), queue);
    ASSERT_TRUE(std::holds_alternative<CaptureStreamPtr>(made));
    auto stream = std::get<CaptureStreamPtr>(made);
    std::promise<std::optional<CaptureError>> started;
    stream->start([&](std::optional<CaptureError> e) { started.set_value(e); });
    // EXPECT rather than ASSERT, so that a failed start or a missing frame still reaches the stop
    // below.
    EXPECT_EQ(started.get_future().get(), std::nullopt);
    EXPECT_TRUE(sink.waitForComplete(1, 20)) << display.name;
    std::promise<void> stopped;
    stream->stop([&](std::optional<CaptureError>) { stopped.set_value(); });
    // The sink and the promises live only for this iteration, so the stop must have answered
    // before they go out of scope.
    stopped.get_future().get();
  }
}

TEST_F(WaylandTwoMonitorsTest, APositionLandsOnTheMonitorUnderIt) {
  std::string error;
  // Pointer motion goes through the remote-desktop session, which has to exist before the first
  // warp.
  ASSERT_TRUE(remote_->ensureSession(&error)) << error;
  const auto displays = layout_->activeDisplays();
  ASSERT_EQ(displays.size(), 2u);
  const Rect& second = displays[1].bounds;
  // With the second monitor at x 1280 and 800 wide, the target is (1680, 300).
  layout_->warpCursor({second.midX(), second.midY()});
  EXPECT_EQ(layout_->cursorPosition(), (Point{second.midX(), second.midY()}));
  // Beyond the far edge of the second monitor: its last column.
  layout_->warpCursor({second.maxX() + 500, second.midY()});
  EXPECT_EQ(layout_->cursorPosition(), (Point{second.maxX() - 1, second.midY()}));
}

TEST_F(WaylandTwoMonitorsTest, AChangeOfConfigurationIsReportedOnce) {
  auto notifier = std::make_shared<wayland::MutterDisplayChangeNotifier>(session_->displays());
  // The callback runs on the runtime's threads, hence the atomic. It holds its own reference, so
  // the counter outlives the test body if a report comes late.
  auto reports = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(notifier->start(runtime_.makeQueue("test.displays"), [reports] { ++*reports; }));
  // Swapping the monitors' places through the display configuration is a
  // change as a user's would be.
  const auto before = layout_->activeDisplays();
  ASSERT_EQ(before.size(), 2u);
  const std::string swapped = session_->session()
                                  .run({"/usr/bin/gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig",
                                        "--object-path", "/org/gnome/Mutter/DisplayConfig", "--method",
                                        "org.gnome.Mutter.DisplayConfig.GetCurrentState"})
                                  .value_or("");
  ASSERT_FALSE(swapped.empty());
  // The serial is the reply's first value ("(uint32 N, ...").
  const auto serialStart = swapped.find("uint32 ") + 7;
  const std::string serial = swapped.substr(serialStart, swapped.find(',', serialStart) - serialStart);
  auto connectors = session_->displays()->monitors();
  ASSERT_EQ(connectors.size(), 2u);
  // Takes the first mode listed for a connector: finds its quoted name, then the next "[('" that
  // opens the mode list, and reads up to the closing quote.
  auto modeOf = [&](const std::string& connector) {
    const auto at = swapped.find("'" + connector + "'");
    const auto mode = swapped.find("[('", at) + 3;
    return swapped.substr(mode, swapped.find('\'', mode) - mode);
  };
  const auto& a = connectors[0];
  const auto& b = connectors[1];
  // Each entry is x, y, scale, transform, primary and the monitors shown. b goes to the origin and
  // a, as the primary, directly to its right: if b is 800 wide, a starts at 800.
  const std::string config = "[(0, 0, 1.0, 0, false, [(\"" + b.connector + "\", \"" + modeOf(b.connector) +
                             "\", @a{sv} {})]), (" + std::to_string(static_cast<int>(b.bounds.width)) +
                             ", 0, 1.0, 0, true, [(\"" + a.connector + "\", \"" + modeOf(a.connector) +
                             "\", @a{sv} {})])]";
  // Mutter accepts a configuration only with the serial of its current state, so nothing may
  // change the displays between the query and this call.
  ASSERT_TRUE(session_->session()
                  .run({"/usr/bin/gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig",
                        "--object-path", "/org/gnome/Mutter/DisplayConfig", "--method",
                        "org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig", serial, "1", config, "{}"})
                  .has_value())
      << session_->session().runErrors();
  // Polls for up to five seconds and leaves at the first report.
  for (int i = 0; i < 100 && reports->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reports->load(), 1);
  const auto after = layout_->activeDisplays();
  ASSERT_EQ(after.size(), 2u);
  wayland::LogicalMonitor moved;
  ASSERT_TRUE(session_->displays()->find(a.id, &moved));
  // Confirms that the layout really changed, so the report was not for something else.
  EXPECT_EQ(moved.bounds.x, b.bounds.width);
  notifier->stop();
}

}  // namespace
}  // namespace corvane::platform
