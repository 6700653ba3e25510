// Pointer side of the injector: the exact events posted for moves, clicks,
// drags, scrolls and pinches, display containment and the cursor report.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "input/input_injector.hpp"
#include "platform/fake/fake_environment.hpp"

namespace corvane::input {
namespace {

using platform::MouseEvent;
using platform::MouseEventType;
using platform::Point;
using protocol::MouseButton;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Plays the host's display registry: every display the pointer enters
// becomes the active one.
class FollowingActiveDisplay final : public ActiveDisplaySource {
 public:
  platform::DisplayId active = 0;
  std::vector<platform::DisplayId> entered;

  platform::DisplayId activeDisplayID() const override { return active; }
  void pointerEnteredDisplay(platform::DisplayId display) override {
    entered.push_back(display);
    active = display;
  }
};

class PointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    activeDisplay->active = env.displayLayout->mainDisplay();
    injector = InputInjector::create(env.runtime, env.environment.input, activeDisplay);
  }

  // Two displays side by side: a 1920x1080 main display and a smaller
  // 1280x720 one to its right, top edges aligned.
  void useTwoDisplays() {
    env.displayLayout->displays = {{1, {0, 0, 1920, 1080}}, {2, {1920, 0, 1280, 720}}};
  }

  std::vector<MouseEvent> mouse() const { return env.eventPoster->mouseEvents(); }

  platform::fake::FakeEnvironment env;
  std::shared_ptr<FollowingActiveDisplay> activeDisplay = std::make_shared<FollowingActiveDisplay>();
  std::shared_ptr<InputInjector> injector;
};

TEST_F(PointerTest, DoubleClickPostsTwoClicksOnTheClickSchedule) {
  env.displayLayout->cursor = Point{100, 200};
  injector->click(MouseButton::left, 2);

  // Only the first press goes out at once; the rest follows on the main queue.
  ASSERT_EQ(env.eventPoster->posted.size(), 1u);
  env.runtime.advance(1);

  const double start = env.eventPoster->posted.front().time;
  struct Expected {
    MouseEventType type;
    std::int64_t clickState;
    std::int64_t eventNumber;
    double atMs;
  };
  const Expected expected[] = {{MouseEventType::leftMouseDown, 1, 2, 0},
                               {MouseEventType::leftMouseUp, 1, 2, 15},
                               {MouseEventType::leftMouseDown, 2, 3, 35},
                               {MouseEventType::leftMouseUp, 2, 3, 50}};
  ASSERT_EQ(env.eventPoster->posted.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& posted = env.eventPoster->posted[i];
    const auto& e = std::get<MouseEvent>(posted.event);
    SCOPED_TRACE(i);
    EXPECT_EQ(e.type, expected[i].type);
    EXPECT_EQ(e.clickState, expected[i].clickState);
    EXPECT_EQ(e.eventNumber, expected[i].eventNumber);
    EXPECT_EQ(e.button, platform::kLeftMouseButton);
    EXPECT_EQ(e.location, (Point{100, 200}));
    EXPECT_NEAR((posted.time - start) * 1000, expected[i].atMs, 1e-6);
  }
}

TEST_F(PointerTest, ClickCountIsClampedToOneToThree) {
  struct Case {
    std::int64_t count;
    std::size_t clicks;
  };
  for (Case c : {Case{0, 1}, Case{-4, 1}, Case{1, 1}, Case{3, 3}, Case{7, 3}}) {
    env.eventPoster->clear();
    injector->click(MouseButton::right, c.count);
    env.runtime.advance(1);
    auto events = mouse();
    ASSERT_EQ(events.size(), 2 * c.clicks) << c.count;
    for (std::size_t i = 0; i < c.clicks; ++i) {
      EXPECT_EQ(events[2 * i].type, MouseEventType::rightMouseDown);
      EXPECT_EQ(events[2 * i + 1].type, MouseEventType::rightMouseUp);
      EXPECT_EQ(events[2 * i].clickState, static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(events[2 * i].eventNumber, events[2 * i + 1].eventNumber);
      EXPECT_EQ(events[2 * i].button, platform::kRightMouseButton);
      if (i > 0) {
        EXPECT_EQ(events[2 * i].eventNumber, events[2 * i - 1].eventNumber + 1);
      }
    }
  }
}

TEST_F(PointerTest, TripleClickEndsAt85Milliseconds) {
  injector->click(MouseButton::left, 3);
  env.runtime.advance(0.084);
  EXPECT_EQ(mouse().size(), 5u);
  env.runtime.advance(0.002);
  EXPECT_EQ(mouse().size(), 6u);
  EXPECT_FALSE(env.runtime.nextPendingDelay());
}

TEST_F(PointerTest, DragPostsDownDraggedMotionsAndUpWithTheSameEventNumber) {
  env.displayLayout->cursor = Point{500, 500};
  injector->setButton(MouseButton::left, true);
  injector->moveBy(10, 0);
  injector->moveBy(0, -5.5);
  injector->setButton(MouseButton::left, false);

  auto events = mouse();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].type, MouseEventType::leftMouseDown);
  EXPECT_EQ(events[0].clickState, 1);
  EXPECT_EQ(events[1].type, MouseEventType::leftMouseDragged);
  EXPECT_EQ(events[1].location, (Point{510, 500}));
  EXPECT_EQ(events[1].deltaX, 10);
  EXPECT_EQ(events[2].type, MouseEventType::leftMouseDragged);
  EXPECT_EQ(events[2].location, (Point{510, 494.5}));
  EXPECT_EQ(events[2].deltaY, -6);  // halves away from zero
  EXPECT_EQ(events[3].type, MouseEventType::leftMouseUp);
  EXPECT_EQ(events[3].eventNumber, events[0].eventNumber);
  EXPECT_FALSE(injector->leftDown());

  // After the release a move is a plain move again.
  injector->moveBy(1, 1);
  EXPECT_EQ(mouse().back().type, MouseEventType::mouseMoved);
}

TEST_F(PointerTest, LeftButtonWinsWhenBothAreHeldAndClicksLeaveTheDragAlone) {
  injector->setButton(MouseButton::right, true);
  injector->moveBy(1, 0);
  EXPECT_EQ(mouse().back().type, MouseEventType::rightMouseDragged);
  EXPECT_EQ(mouse().back().button, platform::kRightMouseButton);
  injector->setButton(MouseButton::left, true);
  injector->moveBy(1, 0);
  EXPECT_EQ(mouse().back().type, MouseEventType::leftMouseDragged);

  injector->click(MouseButton::left, 1);
  env.runtime.advance(1);
  EXPECT_TRUE(injector->leftDown());
  EXPECT_TRUE(injector->rightDown());
}

TEST_F(PointerTest, NonFiniteMovesDoNothingAtAll) {
  env.displayLayout->cursor = Point{-5000, -5000};  // off screen: a real move would warp
  for (auto [dx, dy] : {std::pair{kNaN, 0.0}, {0.0, kInf}, {-kInf, kNaN}}) {
    injector->moveBy(dx, dy);
    injector->moveTo(dx, dy);
    injector->scroll(dx, dy);
    injector->pinchZoom(dx);
  }
  EXPECT_TRUE(env.eventPoster->posted.empty());
  EXPECT_TRUE(env.displayLayout->warps.empty());
  EXPECT_EQ(injector->normalizedCursorPosition(), (NormalizedPoint{0, 0}));
}

TEST_F(PointerTest, HugeMoveIsClampedAndEndsOnePointInsideTheEdge) {
  env.displayLayout->cursor = Point{100, 100};
  injector->moveBy(1e9, 0);
  auto e = mouse().back();
  EXPECT_EQ(e.location, (Point{1919, 100}));
  EXPECT_EQ(e.deltaX, 100000);
}

TEST_F(PointerTest, MovingAcrossTheSharedEdgeAdoptsTheOtherDisplayOnce) {
  useTwoDisplays();
  const auto& changes = activeDisplay->entered;
  env.displayLayout->cursor = Point{1900, 300};

  injector->moveBy(50, 0);
  EXPECT_EQ(mouse().back().location, (Point{1950, 300}));
  EXPECT_EQ(injector->activeDisplayID(), 2u);
  injector->moveBy(10, 0);
  EXPECT_EQ(changes, std::vector<platform::DisplayId>{2});
  // Normalized against the new display now.
  EXPECT_NEAR(injector->normalizedCursorPosition().x, 40.0 / 1280, 1e-9);
}

TEST_F(PointerTest, TargetsOffEveryScreenGoToTheNearestDisplay) {
  useTwoDisplays();
  struct Case {
    Point target;
    Point expected;
  };
  const Case cases[] = {
      // The gap below the smaller display: the big one is nearer (80 vs 180).
      {{2000, 900}, {1919, 900}},
      // Below the smaller display, but nearer to it.
      {{2500, 760}, {2500, 719}},
      // Exactly as far from both (100 each): the first listed wins.
      {{2020, 820}, {1919, 820}},
      // Above both, straight above the smaller one.
      {{2100, -40}, {2100, 0}},
      // Left of everything.
      {{-300, 500}, {0, 500}},
      // On a display: unchanged.
      {{2000, 700}, {2000, 700}},
  };
  for (const auto& c : cases) EXPECT_EQ(injector->clampToDisplays(c.target), c.expected) << c.target.x << "," << c.target.y;

  env.displayLayout->displays.clear();
  EXPECT_EQ(injector->clampToDisplays({-1, -1}), (Point{-1, -1}));
}

TEST_F(PointerTest, PointerOnNoDisplayIsWarpedToTheCentreFirst) {
  env.displayLayout->cursor = Point{-800, 3000};
  injector->moveBy(10, 20);
  ASSERT_EQ(env.displayLayout->warps.size(), 1u);
  EXPECT_EQ(env.displayLayout->warps[0], (Point{960, 540}));
  EXPECT_EQ(mouse().back().location, (Point{970, 560}));
}

TEST_F(PointerTest, MoveToMapsFractionsOntoTheActiveDisplay) {
  useTwoDisplays();
  struct Case {
    double x, y;
    Point expected;
  };
  for (Case c : {Case{1, 1, {1919, 1079}}, Case{-3, 0.5, {0, 539.5}}, Case{0.5, 2, {959.5, 1079}}}) {
    injector->moveTo(c.x, c.y);
    EXPECT_EQ(env.displayLayout->warps.back(), c.expected);
    EXPECT_EQ(mouse().back().location, c.expected);
  }
  // On the second display, relative to its own origin; moveTo never changes
  // the active display.
  activeDisplay->active = (2);
  injector->moveTo(0, 0);
  EXPECT_EQ(mouse().back().location, (Point{1920, 0}));
  EXPECT_EQ(injector->activeDisplayID(), 2u);
}

TEST_F(PointerTest, OwnPositionIsTrustedForAQuarterSecond) {
  env.displayLayout->cursor = Point{10, 10};
  injector->moveTo(0.5, 0.5);                  // (959.5, 539.5); the fake warp moves the cursor too
  env.displayLayout->cursor = Point{300, 300};  // the window system lags behind
  env.runtime.advance(0.2);
  injector->moveBy(1, 0);
  EXPECT_EQ(mouse().back().location, (Point{960.5, 539.5}));
  EXPECT_EQ(mouse().front().deltaX, 950);  // from the old system position to the target

  env.runtime.advance(0.25);
  injector->moveBy(1, 0);
  EXPECT_EQ(mouse().back().location, (Point{301, 300}));
}

TEST_F(PointerTest, ScrollRoundsHalvesAwayFromZeroAndClamps) {
  struct Case {
    double dx, dy;
    std::int32_t horizontal, vertical;
  };
  for (Case c : {Case{0.5, -2.5, 1, -3}, Case{-0.4, 0.49, 0, 0}, Case{1e9, -1e9, 10000, -10000}}) {
    injector->scroll(c.dx, c.dy);
    auto e = env.eventPoster->scrollEvents().back();
    EXPECT_EQ(e.horizontal, c.horizontal);
    EXPECT_EQ(e.vertical, c.vertical);
  }
}

TEST_F(PointerTest, PinchTurnsIntoAtMostFiveZoomPressesPerMessage) {
  auto zoomPresses = [&](std::uint16_t code) {
    int n = 0;
    for (const auto& k : env.eventPoster->keyEvents()) {
      EXPECT_EQ(k.flags, platform::eventFlags::kCommand);
      if (k.isDown && k.keyCode == code) ++n;
    }
    env.eventPoster->clear();
    return n;
  };
  injector->pinchZoom(0.3);
  EXPECT_EQ(zoomPresses(24), 3);
  injector->pinchZoom(0.03);  // 0.06 left over + 0.03
  EXPECT_EQ(zoomPresses(24), 1);

  injector->pinchZoom(5);  // clamped to 1 (plus 0.01 left over)
  EXPECT_EQ(zoomPresses(24), 5);
  injector->pinchZoom(0);  // the rest of that pinch
  EXPECT_EQ(zoomPresses(24), 5);
  injector->pinchZoom(-0.5);  // 0.21 left over, so this is -0.29
  EXPECT_EQ(zoomPresses(27), 3);

  // Down and up of each press come in pairs.
  injector->pinchZoom(0.5);
  auto keys = env.eventPoster->keyEvents();
  ASSERT_FALSE(keys.empty());
  EXPECT_TRUE(keys[0].isDown);
  EXPECT_FALSE(keys[1].isDown);
}

TEST_F(PointerTest, NormalizedPositionIsClampedAndFallsBackToTheMainDisplay) {
  env.displayLayout->cursor = Point{-50, 270};
  EXPECT_EQ(injector->normalizedCursorPosition(), (NormalizedPoint{0, 0.25}));

  // The active display was unplugged: measure against the main display.
  activeDisplay->active = (42);
  env.displayLayout->cursor = Point{480, 1080};
  EXPECT_EQ(injector->normalizedCursorPosition(), (NormalizedPoint{0.25, 1}));

  // Nothing to measure against at all.
  env.displayLayout->displays.clear();
  EXPECT_EQ(injector->normalizedCursorPosition(), (NormalizedPoint{0.5, 0.5}));

  // An unreadable pointer counts as the origin.
  env.displayLayout->displays = {{1, {0, 0, 100, 100}}};
  env.displayLayout->cursor.reset();
  EXPECT_EQ(injector->normalizedCursorPosition(), (NormalizedPoint{0, 0}));
}

TEST_F(PointerTest, CenterPointerWarpsTrustsAndPostsAStillMotion) {
  useTwoDisplays();
  injector->centerPointer(2);
  EXPECT_EQ(env.displayLayout->warps.back(), (Point{2560, 360}));
  auto e = mouse().back();
  EXPECT_EQ(e.type, MouseEventType::mouseMoved);
  EXPECT_EQ(e.location, (Point{2560, 360}));
  EXPECT_EQ(e.deltaX, 0);
  injector->centerPointer(99);  // gone: the main display's centre
  EXPECT_EQ(env.displayLayout->warps.back(), (Point{960, 540}));
}

TEST_F(PointerTest, WithoutItsSourceTheMainDisplayIsActive) {
  useTwoDisplays();
  activeDisplay->active = 2;
  EXPECT_EQ(injector->activeDisplayID(), 2u);
  activeDisplay.reset();
  EXPECT_EQ(injector->activeDisplayID(), 1u);
  env.displayLayout->cursor = Point{1900, 300};
  injector->moveBy(50, 0);  // nobody to tell
  EXPECT_EQ(injector->activeDisplayID(), 1u);
}

TEST_F(PointerTest, DelayedClickEventsAreDroppedWithTheInjector) {
  injector->click(MouseButton::left, 2);
  injector.reset();
  env.runtime.advance(1);
  EXPECT_EQ(mouse().size(), 1u);
}

}  // namespace
}  // namespace corvane::input
