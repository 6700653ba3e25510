// What a control session learns and drives around the user's focus: the
// text focus broadcast and its status line, taps after a click, the presenter
// reply to the asking session, the laser on the active display and hidden
// when the session closes.

#include <gtest/gtest.h>

#include "host/host_test_support.hpp"

namespace corvane::host {
namespace {

using protocol::ChannelRole;
namespace client = protocol::client;
namespace server = protocol::server;

class ContextSessionTest : public ::testing::Test, public testing::HostFixture {
 protected:
  // The same process number keys the front application and its focused element, which is how the
  // server finds the text field of the application in front.
  static constexpr std::int32_t kEditor = 321;

  // The fakes are filled before the server starts, so its first look already finds an editable
  // field with a caret.
  void SetUp() override {
    fake.applications->front = platform::RunningApplicationInfo{kEditor, "Gedit", "org.gnome.gedit", {}, true};
    platform::FocusedElement field;
    field.role = "AXTextField";
    field.editable = true;
    field.frame = platform::Rect{100, 100, 300, 30};
    field.caretBounds = platform::Rect{120, 105, 1, 20};
    fake.accessibility->focus[kEditor] = field;
    fake.displayLayout->cursor = platform::Point{200, 110};
    server->start();
  }
};

TEST_F(ContextSessionTest, TextFocusFollowsControlSessionsAndCountsTaps) {
  // Half a second passes without a control session and the status stays "Idle", although a text
  // field has focus.
  fake.runtime.advance(0.5);
  EXPECT_EQ(server->textFocusStatus(), "Idle");

  auto control = connectAs(ChannelRole::control, "iPhone");
  auto video = connectAs(ChannelRole::video, "iPhone");
  fake.runtime.advance(0.35);
  auto reports = control->sentOf<server::TextFocus>();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].info.editing);
  // The caret is sent as a fraction of the display width: x 120 on a display 1512 wide.
  EXPECT_DOUBLE_EQ(*reports[0].info.caretX, 120.0 / 1512);
  EXPECT_EQ(server->textFocusStatus(), "Gedit: text field (AXTextField)");
  EXPECT_TRUE(video->sentOf<server::TextFocus>().empty());

  // A click counts as one tap, and so does a press with its release. The pair must not count
  // twice, so two reports follow the first, numbered 1 and 2.
  deliver(*control, client::Click{protocol::MouseButton::left, 1});
  fake.runtime.advance(0.15);
  deliver(*control, client::MouseButton{protocol::MouseButton::left, true});
  deliver(*control, client::MouseButton{protocol::MouseButton::left, false});
  fake.runtime.advance(0.15);
  reports = control->sentOf<server::TextFocus>();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1].info.tapSequence, 1);
  EXPECT_EQ(reports[2].info.tapSequence, 2);
}

TEST_F(ContextSessionTest, PresenterAnswersTheAskingSessionOnly) {
  auto first = connectAs(ChannelRole::control, "iPhone");
  auto second = connectAs(ChannelRole::control, "iPad");
  deliver(*first, client::Presenter{protocol::PresenterCommand::next});
  const auto replies = first->sentOf<server::PresenterState>();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].state.appName, "Gedit");
  EXPECT_FALSE(replies[0].state.isKeynote);
  EXPECT_TRUE(second->sentOf<server::PresenterState>().empty());
  // One command posts two key events, the first of them the press.
  const auto keys = fake.eventPoster->keyEvents();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].keyCode, 124);
  EXPECT_TRUE(keys[0].isDown);
  EXPECT_NE(keys[0].flags, 0u) << "arrow keys carry their key flags";
}

TEST_F(ContextSessionTest, LaserShowsOnTheActiveDisplayAndHidesWhenTheSessionCloses) {
  auto control = connectAs(ChannelRole::control, "iPhone");
  // Laser positions are fractions of the active display: 0.5 of 1512 by 982 is the point (756,
  // 491).
  deliver(*control, client::Laser{0.5, 0.5, true});
  EXPECT_TRUE(fake.laserWindow->visible);
  EXPECT_EQ(fake.laserWindow->currentFrame, (platform::Rect{0, 0, 1512, 982}));
  EXPECT_EQ(fake.laserWindow->dot, (platform::Point{756, 491}));

  control->triggerClose();
  fake.runtime.runUntilIdle();
  // Closing the session makes the laser transparent at once, while the window itself goes away a
  // moment later. The two checks therefore need the clock advanced in between.
  EXPECT_EQ(fake.laserWindow->opacity, 0);
  fake.runtime.advance(0.25);
  EXPECT_FALSE(fake.laserWindow->visible);
}

}  // namespace
}  // namespace corvane::host
