// What the phone hears about the focused text element: the text-input
// decision, the caret fallbacks, the change thresholds, taps and the status
// line, over fake accessibility and virtual time.

#include "context/text_focus_monitor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fake/fake_environment.hpp"

namespace corvane::context {
namespace {

using platform::FocusedElement;
using platform::Rect;

// The first three groups test pure functions: isTextInput decides whether an element takes text,
// caretRect finds a rectangle for its caret, and isSignificantChange decides whether two results
// differ enough to report. The TextFocusMonitor tests then run these steps together: a poll,
// started by the timer, a click or tick(), looks up the front application and its focused element,
// scales the rectangles to fractions of the display and calls onChange and onStatus. Time is
// virtual, so polls happen exactly when a test advances it.
struct TextInputCase {
  std::string name;
  FocusedElement element;
  bool expected;
};

class IsTextInputTest : public ::testing::TestWithParam<TextInputCase> {};

TEST_P(IsTextInputTest, DecidesInOrder) { EXPECT_EQ(isTextInput(GetParam().element), GetParam().expected); }

// Leaves the other signals at their defaults, so a case shows the effect of what it sets. An
// absent editable means the element did not say, which differs from false: a text field is
// accepted with the first and rejected with the second.
FocusedElement withRole(std::optional<std::string> role, std::optional<bool> editable = std::nullopt) {
  FocusedElement e;
  e.role = std::move(role);
  e.editable = editable;
  return e;
}

// The role decides how much evidence is needed. A web area counts only when editable is true, a
// text field or combo box counts unless editable is false, and for other roles one positive signal
// is enough: editable, an editable ancestor, an insertion point, a settable selection, or a
// settable value with selected text.
INSTANTIATE_TEST_SUITE_P(
    Roles, IsTextInputTest,
    ::testing::Values(
        TextInputCase{"WebAreaWithoutEditable", withRole("AXWebArea"), false},
        TextInputCase{"WebAreaEditable", withRole("AXWebArea", true), true},
        TextInputCase{"WebAreaNotEditableDespiteSettableSelection",
                      [] {
                        auto e = withRole("AXWebArea", false);
                        // A settable selection would be enough for a group, but it must not turn a
                        // page that is merely being read into a text field.
                        e.selectionSettable = true;
                        return e;
                      }(),
                      false},
        TextInputCase{"TextFieldWithoutEditable", withRole("AXTextField"), true},
        TextInputCase{"TextFieldReadOnly", withRole("AXTextField", false), false},
        TextInputCase{"ComboBox", withRole("AXComboBox"), true},
        TextInputCase{"ButtonEditable", withRole("AXButton", true), true},
        TextInputCase{"Button", withRole("AXButton"), false},
        TextInputCase{"NoRoleNothingElse", withRole(std::nullopt), false},
        TextInputCase{"EditableAncestor",
                      [] {
                        auto e = withRole("AXGroup");
                        e.editableAncestor = true;
                        return e;
                      }(),
                      true},
        TextInputCase{"InsertionPoint",
                      [] {
                        auto e = withRole("AXGroup");
                        e.insertionPoint = true;
                        return e;
                      }(),
                      true},
        TextInputCase{"CustomViewWithSettableSelection",
                      [] {
                        auto e = withRole("AXGroup");
                        e.selectionSettable = true;
                        return e;
                      }(),
                      true},
        TextInputCase{"SettableValueWithSelectedText",
                      [] {
                        auto e = withRole("AXGroup");
                        e.valueSettableWithSelectedText = true;
                        return e;
                      }(),
                      true}),
    [](const auto& testInfo) { return testInfo.param.name; });

struct CaretCase {
  std::string name;
  std::optional<Rect> frame;
  std::optional<Rect> caretBounds;
  std::optional<Rect> expected;
};

class CaretRectTest : public ::testing::TestWithParam<CaretCase> {};

TEST_P(CaretRectTest, PlacesTheCaret) {
  FocusedElement e = withRole("AXTextArea");
  e.frame = GetParam().frame;
  e.caretBounds = GetParam().caretBounds;
  EXPECT_EQ(caretRect(e), GetParam().expected);
}

// A reported caret wins if it has a height and lies in or close to the frame, which here ends at x
// = 500: 504 is accepted, 507 is not. Without a usable caret the frame itself is the answer, and
// for a tall one its lowest 80 points: 100 + 300 - 80 = 320. A frame without height gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Fallbacks, CaretRectTest,
    ::testing::Values(
        CaretCase{"ReportedCaretInsideFrame", Rect{100, 100, 400, 30}, Rect{150, 105, 2, 17}, Rect{150, 105, 2, 17}},
        CaretCase{"ZeroWidthCaretGetsOnePoint", Rect{100, 100, 400, 30}, Rect{150, 105, 0, 17}, Rect{150, 105, 1, 17}},
        CaretCase{"CaretWithoutFrameIsTrusted", std::nullopt, Rect{5000, 5000, 0, 12}, Rect{5000, 5000, 1, 12}},
        CaretCase{"CaretJustWithinSlack", Rect{100, 100, 400, 30}, Rect{504, 105, 2, 17}, Rect{504, 105, 2, 17}},
        CaretCase{"NonsenseCaretFallsBackToFrame", Rect{100, 100, 400, 30}, Rect{507, 105, 2, 17},
                  Rect{100, 100, 400, 30}},
        CaretCase{"EmptyCaretFallsBackToFrame", Rect{100, 100, 400, 30}, Rect{150, 105, 0, 0}, Rect{100, 100, 400, 30}},
        CaretCase{"TallAreaShowsItsBottomBand", Rect{100, 100, 500, 300}, std::nullopt, Rect{100, 320, 500, 80}},
        CaretCase{"NothingToPlace", std::nullopt, std::nullopt, std::nullopt},
        CaretCase{"FlatFrameGivesNothing", Rect{100, 100, 400, 0}, std::nullopt, std::nullopt}),
    [](const auto& testInfo) { return testInfo.param.name; });

// Positions and sizes are fractions of the display. The width is fixed, so the comparisons below
// vary only position and height.
protocol::TextFocusInfo caretAt(double x, double y, double h) {
  protocol::TextFocusInfo info;
  info.editing = true;
  info.caretX = x;
  info.caretY = y;
  info.caretWidth = 0.001;
  info.caretHeight = h;
  return info;
}

TEST(IsSignificantChangeTest, UsesTheThresholds) {
  const auto base = caretAt(0.5, 0.5, 0.02);
  EXPECT_FALSE(isSignificantChange(base, base));
  EXPECT_FALSE(isSignificantChange(caretAt(0.5, 0.503, 0.02), base)) << "0.3 % of the height";
  EXPECT_TRUE(isSignificantChange(caretAt(0.5, 0.506, 0.02), base));
  // The top stays at 0.5 while the bottom goes from 0.52 to 0.526, so a caret that only grows
  // counts as moved.
  EXPECT_TRUE(isSignificantChange(caretAt(0.5, 0.5, 0.026), base)) << "bottom edge moved";
  EXPECT_FALSE(isSignificantChange(caretAt(0.509, 0.5, 0.02), base));
  // Sideways the limit is looser than vertically: 0.009 is ignored and 0.011 counts, whereas 0.006
  // was already enough for y.
  EXPECT_TRUE(isSignificantChange(caretAt(0.511, 0.5, 0.02), base));
  auto tapped = base;
  tapped.tapSequence = 7;
  EXPECT_FALSE(isSignificantChange(tapped, base)) << "tapSequence is not compared";
  auto noEdit = base;
  noEdit.editing = false;
  EXPECT_TRUE(isSignificantChange(noEdit, base));
  auto noCaret = base;
  // Losing a single coordinate is enough, because a caret appearing or vanishing has no distance
  // to measure.
  noCaret.caretY.reset();
  EXPECT_TRUE(isSignificantChange(noCaret, base));

  auto windowed = base;
  windowed.windowX = 0.1, windowed.windowY = 0.1, windowed.windowWidth = 0.5, windowed.windowHeight = 0.5;
  EXPECT_TRUE(isSignificantChange(windowed, base));
  auto moved = windowed;
  moved.windowX = 0.108;
  EXPECT_FALSE(isSignificantChange(moved, windowed));
  // The x shift of 0.008, just shown to be too small, is still in place, so it is the added 0.012
  // of width that changes the answer.
  moved.windowWidth = 0.512;
  EXPECT_TRUE(isSignificantChange(moved, windowed)) << "width changed";
}

class TextFocusMonitorTest : public ::testing::Test {
 protected:
  static constexpr std::int32_t kEditor = 4242;

  void SetUp() override {
    // Round sizes keep the expected fractions easy to check: one point is 0.0005 of the width and
    // 0.001 of the height.
    env.displayLayout->displays = {{1, {0, 0, 2000, 1000}}};
    env.applications->front = platform::RunningApplicationInfo{kEditor, "Gedit", "org.gnome.gedit", {}, true};
    monitor = TextFocusMonitor::create(
        env.runtime, {env.accessibility, env.windowFrames, env.applications, env.displayLayout});
    // Reads the member at each call, so a test can switch the need for polling on or off while the
    // monitor runs.
    monitor->isNeeded = [this] { return needed; };
    monitor->displayID = [] { return platform::DisplayId{1}; };
    monitor->onChange = [this](const protocol::TextFocusInfo& info) { reports.push_back(info); };
    monitor->onStatus = [this](const std::string& line) { statuses.push_back(line); };
  }

  // Puts the caret 10 points right of and 5 below the field's corner, so moving the frame moves
  // the caret with it.
  void focusTextField(Rect frame = {200, 100, 400, 30}) {
    FocusedElement field = withRole("AXTextField", true);
    field.frame = frame;
    field.caretBounds = Rect{frame.x + 10, frame.y + 5, 2, 20};
    env.accessibility->focus[kEditor] = field;
  }

  // One poll, run to its report.
  void poll() {
    // tick() only sets the poll going; its report arrives once the runtime has run the queued
    // work.
    monitor->tick();
    env.runtime.runUntilIdle();
  }

  platform::fake::FakeEnvironment env;
  std::shared_ptr<TextFocusMonitor> monitor;
  bool needed = true;
  std::vector<protocol::TextFocusInfo> reports;
  std::vector<std::string> statuses;
};

TEST_F(TextFocusMonitorTest, PollsOnItsTimerAndIdlesWithoutAControlSession) {
  needed = false;
  focusTextField();
  monitor->start();
  monitor->start();  // once
  // The first poll comes 0.5 s after start() and later ones every 0.35 s, so nothing may be heard
  // at 0.49 s.
  env.runtime.advance(0.49);
  EXPECT_TRUE(statuses.empty());
  env.runtime.advance(0.01);
  EXPECT_EQ(statuses, std::vector<std::string>{"Idle"});
  EXPECT_TRUE(reports.empty()) << "nothing changed from the initial state";
  EXPECT_TRUE(env.accessibility->focusQueries.empty()) << "idle polls ask nothing";

  needed = true;
  env.runtime.advance(0.35);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].editing);
  EXPECT_EQ(reports[0].tapSequence, 0);
  EXPECT_EQ(statuses.back(), "Gedit: text field (AXTextField)");
  // Caret (210, 105, 2, 20) on a 2000 x 1000 display.
  EXPECT_DOUBLE_EQ(*reports[0].caretX, 0.105);
  EXPECT_DOUBLE_EQ(*reports[0].caretY, 0.105);
  EXPECT_DOUBLE_EQ(*reports[0].caretWidth, 0.001);
  EXPECT_DOUBLE_EQ(*reports[0].caretHeight, 0.02);

  env.runtime.advance(0.35 * 3);
  EXPECT_EQ(reports.size(), 1u) << "no change, no report";
  // Four polls have looked at this process by now, yet the request to expose its accessibility
  // tree was made once.
  EXPECT_EQ(env.accessibility->exposed, std::vector<std::int32_t>{kEditor}) << "asked once per process";
}

TEST_F(TextFocusMonitorTest, ReportsTheFrontWindowClippedToTheDisplay) {
  focusTextField();
  // The window spans x 1500 to 2500 and y -100 to 500. Clipped to the display, 500 of 2000 points
  // remain across and 500 of 1000 down, hence 0.25 and 0.5, and the top becomes 0.
  env.windowFrames->focused[kEditor] = {1500, -100, 1000, 600};
  poll();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_DOUBLE_EQ(*reports[0].windowX, 0.75);
  EXPECT_DOUBLE_EQ(*reports[0].windowY, 0.0);
  EXPECT_DOUBLE_EQ(*reports[0].windowWidth, 0.25);
  EXPECT_DOUBLE_EQ(*reports[0].windowHeight, 0.5);

  // A tiny focused window gives way to the main window.
  env.windowFrames->focused[kEditor] = {0, 0, 30, 30};
  env.windowFrames->main[kEditor] = {0, 0, 1000, 500};
  poll();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_DOUBLE_EQ(*reports[1].windowWidth, 0.5);
}

TEST_F(TextFocusMonitorTest, ClicksIntoTheFieldCountAsTapsWithinTheMarginAndLifetime) {
  focusTextField({200, 100, 400, 30});
  poll();
  ASSERT_EQ(reports.size(), 1u);

  // 5 points left of the field: inside the 8-point margin.
  env.displayLayout->cursor = platform::Point{195, 110};
  monitor->noteClick();
  // A click brings two extra polls, 0.15 s and 0.5 s after it. The monitor was not started, so no
  // timer poll mixes in here.
  env.runtime.advance(0.15);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].tapSequence, 1);
  // The second poll still sees the same click, which must not be counted again.
  env.runtime.advance(0.35);  // the second extra poll: nothing new
  EXPECT_EQ(reports.size(), 2u);

  monitor->noteClick();  // same spot, same field, nothing else moved
  env.runtime.advance(0.15);
  ASSERT_EQ(reports.size(), 3u);
  // Only tapSequence differs from the last report, and isSignificantChange ignores it, so a new
  // tap has to force a report by itself.
  EXPECT_EQ(reports[2].tapSequence, 2);

  // A click 10 points outside is no tap.
  env.displayLayout->cursor = platform::Point{190, 110};
  monitor->noteClick();
  env.runtime.advance(0.5);
  EXPECT_EQ(reports.size(), 3u);
}

TEST_F(TextFocusMonitorTest, AClickLongBeforeTheFieldGainsFocusIsNoTap) {
  env.accessibility->focus[kEditor] = withRole("AXButton");
  poll();
  // This point lies inside the field that appears later, which spans x 200 to 600 and y 100 to
  // 130, so only the click's age can keep it from counting as a tap.
  env.displayLayout->cursor = platform::Point{300, 110};
  monitor->noteClick();
  env.runtime.advance(0.5);  // both extra polls: a button, nothing to tap
  env.runtime.advance(0.5);  // one second after the click the field gets focus
  focusTextField({200, 100, 400, 30});
  poll();
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports.back().editing);
  EXPECT_EQ(reports.back().tapSequence, 0);
}

TEST_F(TextFocusMonitorTest, StatusLinesNameTheApplicationAndRole) {
  FocusedElement area = withRole("AXTextArea", true);
  env.accessibility->focus[kEditor] = area;  // no frame, no caret
  poll();
  EXPECT_EQ(statuses.back(), "Gedit: text field (AXTextArea), no caret");
  // A text field without a caret is still worth a report: editing is true and the coordinates are
  // simply absent.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].caretX);

  env.accessibility->focus[kEditor] = withRole("AXButton");
  poll();
  EXPECT_EQ(statuses.back(), "Gedit: no text field (AXButton)");

  // With no element for the process, the monitor asks again without a process, and the status line
  // says nothing was found.
  env.accessibility->focus.clear();
  poll();
  EXPECT_EQ(statuses.back(), "Gedit: no text field (nothing)");
  EXPECT_EQ(env.accessibility->focusQueries.back(), std::nullopt) << "falls back to the desktop's focus";

  env.applications->front.reset();
  poll();
  // The question mark replaces the name when no application is in front.
  EXPECT_EQ(statuses.back(), "?: no text field (nothing)");

  env.accessibility->trusted = false;
  poll();
  EXPECT_EQ(statuses.back(), "Needs Accessibility permission");
  EXPECT_FALSE(reports.back().editing);
}

TEST_F(TextFocusMonitorTest, WhileTheHelperIsInFrontNoApplicationIsAskedAndTheStatusStays) {
  focusTextField();
  poll();
  const auto linesBefore = statuses;
  // The test's own process plays the helper, so the entry needs the real process number for the
  // monitor to recognize itself.
  env.applications->front = platform::RunningApplicationInfo{static_cast<std::int32_t>(::getpid()), "Corvane", {}, {}, true};
  env.accessibility->focusQueries.clear();
  env.windowFrames->queries.clear();
  env.accessibility->systemFocus = withRole("AXButton");
  poll();
  // The only query is the one without a process. Asking its own process is avoided, and its
  // windows are not looked up either.
  EXPECT_EQ(env.accessibility->focusQueries, (std::vector<std::optional<std::int32_t>>{std::nullopt}));
  EXPECT_TRUE(env.windowFrames->queries.empty());
  // The desktop's focus is now a button rather than the text field, yet the line about the last
  // real application stays.
  EXPECT_EQ(statuses, linesBefore);
}

TEST_F(TextFocusMonitorTest, AnEmptyDisplayPlacesNoCaretAndNoWindow) {
  // Without a display size there is nothing to scale by, so caret and window are left out, while
  // editing does not depend on it and is still reported.
  env.displayLayout->displays = {};
  focusTextField();
  env.windowFrames->focused[kEditor] = {0, 0, 500, 500};
  poll();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].editing);
  EXPECT_FALSE(reports[0].caretX);
  EXPECT_FALSE(reports[0].windowX);
}

TEST_F(TextFocusMonitorTest, NothingRunsAfterTheMonitorIsGone) {
  focusTextField();
  monitor->start();
  // Both kinds of pending work exist when the monitor goes: the timer from start() and the poll
  // just queued. Neither may keep it alive or call back into the fixture, and five seconds are
  // enough for several polls.
  monitor->tick();
  monitor.reset();
  env.runtime.advance(5);
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace corvane::context
