// Input into a private headless GNOME Wayland session through the
// remote-desktop session, checked by what the test client receives: the
// pointer at the monitor's centre, clicks and drags, smooth scrolling, keys
// with modifiers and typed Unicode text; and the display layout the input
// injector works with.

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/linux/wayland/mutter_remote_desktop.hpp"
#include "platform/linux/wayland/wayland_display_layout.hpp"
#include "platform/linux/wayland/wayland_event_poster.hpp"
#include "platform/linux/wayland/wayland_power.hpp"
#include "platform/linux/wayland/wayland_privacy.hpp"
#include "wayland_test_session.hpp"

namespace corvane::platform {
namespace {

using testing::WaylandTestSession;

class WaylandInputTest : public ::testing::Test {
 protected:
  // One remote-desktop session for the suite, warmed up once (see
  // WaylandTestSession::warmUpInput).
  static void SetUpTestSuite() {
    session_ = new WaylandTestSession();
    if (!session_->available()) return;
    remote_ = wayland::MutterRemoteDesktop::create(session_->bus(), session_->displays());
  }
  static void TearDownTestSuite() {
    delete poster_;
    poster_ = nullptr;
    remote_.reset();
    delete session_;
    session_ = nullptr;
  }

  void SetUp() override {
    if (!session_->available()) GTEST_SKIP() << "no headless GNOME session: " << session_->reason();
    if (!poster_) {
      std::string error;
      ASSERT_TRUE(remote_->ensureSession(&error)) << error;
      poster_ = new wayland::WaylandEventPoster(remote_, nullptr);
      ASSERT_TRUE(session_->warmUpInput(*remote_)) << "the client never received input";
    }
    layout_ = std::make_shared<wayland::WaylandDisplayLayout>(session_->displays(), remote_);
    from_ = session_->logLines().size();
  }

  // Waits for a log line (after those present when the test began) that
  // begins with `prefix`.
  ::testing::AssertionResult received(const std::string& prefix) {
    if (session_->waitForLog([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, from_)) {
      return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure() << "the client received instead:";
    const auto lines = session_->logLines();
    for (std::size_t i = from_; i < lines.size(); ++i) failure << "\n  " << lines[i];
    return failure;
  }

  void move(double x, double y) { poster_->postMouse({MouseEventType::mouseMoved, {x, y}}); }

  void click(MouseEventType down, MouseEventType up, double x, double y, std::int32_t button) {
    MouseEvent event{down, {x, y}, button, 1, 1};
    poster_->postMouse(event);
    event.type = up;
    poster_->postMouse(event);
  }

  static inline WaylandTestSession* session_ = nullptr;
  static inline std::shared_ptr<wayland::MutterRemoteDesktop> remote_;
  static inline wayland::WaylandEventPoster* poster_ = nullptr;
  std::shared_ptr<wayland::WaylandDisplayLayout> layout_;
  std::size_t from_ = 0;
};

TEST_F(WaylandInputTest, TheLayoutIsTheMonitorInPoints) {
  const auto displays = layout_->activeDisplays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].bounds, (Rect{0, 0, 1280, 720}));
  EXPECT_EQ(layout_->mainDisplay(), displays[0].id);
  EXPECT_EQ(layout_->bounds(displays[0].id), displays[0].bounds);
  EXPECT_TRUE(layout_->bounds(12345).isEmpty());
}

TEST_F(WaylandInputTest, PermissionsAreWhatTheCompositorAllows) {
  wayland::WaylandPrivacy privacy(session_->bus(), remote_);
  EXPECT_TRUE(privacy.accessibilityGranted());
  EXPECT_TRUE(privacy.screenCaptureGranted());
  EXPECT_EQ(privacy.requestAccessibility(), "");
}

TEST_F(WaylandInputTest, ThePointerReachesTheCentreOfTheMonitor) {
  const Rect main = layout_->bounds(layout_->mainDisplay());
  move(main.midX() - 20, main.midY() - 20);
  move(main.midX(), main.midY());
  EXPECT_TRUE(received("motion 640.0 360.0"));
  EXPECT_EQ(layout_->cursorPosition(), (Point{640, 360}));
  // A position off every monitor lands on the nearest edge.
  move(5000, 100);
  EXPECT_TRUE(received("motion 1279.0 100.0"));
}

TEST_F(WaylandInputTest, ClicksAndDragsArriveWhereTheyWereSent) {
  click(MouseEventType::leftMouseDown, MouseEventType::leftMouseUp, 100, 120, kLeftMouseButton);
  EXPECT_TRUE(received("button press 1 100.0 120.0"));
  EXPECT_TRUE(received("button release 1 100.0 120.0"));
  click(MouseEventType::rightMouseDown, MouseEventType::rightMouseUp, 300, 200, kRightMouseButton);
  EXPECT_TRUE(received("button press 3 300.0 200.0"));
  EXPECT_TRUE(received("button release 3 300.0 200.0"));

  // A drag ends where its last motion went. (The compositor may hold a
  // motion sent while a button is down until the next event, here the
  // release, and the client folds motions that come together: a release
  // elsewhere, which moves first, could swallow the drag's motion.)
  poster_->postMouse({MouseEventType::leftMouseDown, {400, 400}, kLeftMouseButton, 1, 2});
  poster_->postMouse({MouseEventType::leftMouseDragged, {450, 420}});
  poster_->postMouse({MouseEventType::leftMouseUp, {450, 420}, kLeftMouseButton, 1, 2});
  EXPECT_TRUE(received("button press 1 400.0 400.0"));
  EXPECT_TRUE(received("motion 450.0 420.0"));
  EXPECT_TRUE(received("button release 1 450.0 420.0"));
}

TEST_F(WaylandInputTest, ScrollingIsSmoothAndPointsTheRightWay) {
  move(640, 360);
  // Forty pixels scroll as far as one wheel click; up and left are negative.
  poster_->postScroll({40, 0});
  EXPECT_TRUE(received("scroll 0.00 -1.00"));
  poster_->postScroll({-10, 20});
  EXPECT_TRUE(received("scroll -0.50 0.25"));
}

TEST_F(WaylandInputTest, KeysWithModifiersAndTypedUnicodeArrive) {
  click(MouseEventType::leftMouseDown, MouseEventType::leftMouseUp, 640, 360, kLeftMouseButton);
  // Shift + the key with macOS code 0x00 ('a').
  poster_->postKey({0x00, true, eventFlags::kShift, {}});
  poster_->postKey({0x00, false, eventFlags::kShift, {}});
  EXPECT_TRUE(received("key press 65 41"));
  EXPECT_TRUE(received("key release 65 41"));

  // Text is typed as keysyms where the compositor's layout has them (€ is
  // on its AltGr level); é (on a US layout), a CJK character and an emoji
  // have no key, and go through the Unicode entry, which the client's input
  // method commits.
  KeyEvent text{0, true, 0, u"h\u00e9\u20ac!\u4e2d\U0001F600"};
  poster_->postKey(text);
  text.isDown = false;
  poster_->postKey(text);
  EXPECT_TRUE(received("key press 104 68"));
  EXPECT_TRUE(received("key press 8364 20ac"));
  EXPECT_TRUE(received("key press 33 21"));
  EXPECT_TRUE(received("commit \u00e9"));
  EXPECT_TRUE(received("commit \u4e2d"));
  EXPECT_TRUE(received("commit \U0001F600"));
}

TEST_F(WaylandInputTest, DeclaringActivityStartsTheIdleTimeOver) {
  // The compositor's idle time, in milliseconds.
  auto idleTime = [&]() -> std::optional<std::uint64_t> {
    wayland::VariantPtr reply = session_->bus()->call("org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                                                      "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr);
    if (!reply) return std::nullopt;
    guint64 ms = 0;
    g_variant_get(reply.get(), "(t)", &ms);
    return ms;
  };
  wayland::WaylandPower power(remote_);
  // The session sat idle for a moment first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto before = idleTime();
  ASSERT_TRUE(before) << "the compositor has no idle monitor";
  ASSERT_GE(*before, 1000u);
  EXPECT_NE(power.declareUserActivity("phone"), 0u);
  // The motion reaches the compositor a moment after it is sent.
  std::optional<std::uint64_t> after;
  for (int i = 0; i < 100 && !(after && *after < *before); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = idleTime();
  }
  ASSERT_TRUE(after);
  EXPECT_LT(*after, 1000u);
  power.releaseAssertion(1);
}

}  // namespace
}  // namespace corvane::platform
