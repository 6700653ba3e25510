// The laser dot's life: where it lands, when it fades and when its window
// leaves the screen, under virtual time.

#include "context/laser_overlay.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/fake/fake_environment.hpp"

namespace corvane::context {
namespace {

using Fade = platform::fake::FakeLaserWindow::Fade;

// The tests send fractions of a display to the overlay and read the resulting frame, dot, fades
// and visibility from a fake window. Time moves only through env.runtime, so the two delays, 2.5 s
// without an update before the fade and 0.25 s more before the window goes, can be checked on both
// sides of their limits. Two displays of different size, side by side, show which one a position
// was scaled to.
class LaserOverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.displayLayout->displays = {{1, {0, 0, 1920, 1080}}, {2, {1920, 0, 1280, 1024}}};
    overlay = LaserOverlay::create(env.runtime, env.laserWindow, env.displayLayout);
  }

  platform::fake::FakeEnvironment env;
  std::shared_ptr<LaserOverlay> overlay;
  // Bound to the window inside env, so env has to be declared first.
  platform::fake::FakeLaserWindow& window = *env.laserWindow;
};

TEST_F(LaserOverlayTest, ShowsTheDotAndHidesItAfterTheLastUpdate) {
  // The dot is the fraction times the display size: 0.25 * 1920 = 480 and 0.75 * 1080 = 810.
  overlay->update(true, 1, 0.25, 0.75);
  EXPECT_EQ(window.currentFrame, (platform::Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(window.dot, (platform::Point{480, 810}));
  EXPECT_TRUE(window.visible);
  EXPECT_EQ(window.fades, (std::vector<Fade>{{1, 0.18}}));

  // A stream of updates keeps it up.
  for (int i = 0; i < 5; ++i) {
    // Each gap is shorter than 2.5 s but together they last 10 s, so the dot survives only if an
    // update restarts the countdown.
    env.runtime.advance(2.0);
    overlay->update(true, 1, 0.5, 0.5);
  }
  EXPECT_EQ(window.opacity, 1);
  EXPECT_EQ(window.frameChanges, 1);
  EXPECT_EQ(window.orderFrontCount, 1);

  env.runtime.advance(2.49);
  EXPECT_EQ(window.opacity, 1);
  env.runtime.advance(0.01);
  EXPECT_EQ(window.fades.back(), (Fade{0, 0.18}));
  EXPECT_TRUE(window.visible);
  // The window leaves 0.25 s after the fade begins, later than the 0.18 s fade needs, so the dot
  // is not cut off halfway.
  env.runtime.advance(0.249);
  EXPECT_TRUE(window.visible);
  env.runtime.advance(0.001);
  EXPECT_FALSE(window.visible);
  EXPECT_FALSE(env.runtime.nextPendingDelay());
}

TEST_F(LaserOverlayTest, VisibleFalseFadesAtOnceAndAnUpdateWithinTheFadeKeepsTheWindow) {
  overlay->update(true, 1, 0.5, 0.5);
  overlay->update(false, 1, 0.5, 0.5);
  EXPECT_EQ(window.fades.back(), (Fade{0, 0.18}));
  env.runtime.advance(0.1);
  overlay->update(true, 1, 0.6, 0.5);
  // Now 0.3 s have passed since the fade began, beyond the 0.25 s removal point, so the new update
  // must have called the removal off.
  env.runtime.advance(0.2);
  EXPECT_TRUE(window.visible);
  EXPECT_EQ(window.opacity, 1);
}

TEST_F(LaserOverlayTest, ClampsToTheDisplayEdges) {
  // Out-of-range fractions are limited to 0 and 1 before scaling, and y grows downwards: 1.3
  // becomes 1, which is 1080.
  overlay->update(true, 1, -0.2, 1.3);
  EXPECT_EQ(window.dot, (platform::Point{0, 1080})) << "bottom-left corner";
  overlay->update(true, 1, 7, -3);
  EXPECT_EQ(window.dot, (platform::Point{1920, 0}));
}

TEST_F(LaserOverlayTest, NotANumberChangesNothingNotEvenTheTimer) {
  overlay->update(true, 1, 0.5, 0.5);
  env.runtime.advance(2.0);
  overlay->update(true, 1, std::numeric_limits<double>::quiet_NaN(), 0.2);
  overlay->update(true, 1, 0.2, std::numeric_limits<double>::infinity());
  EXPECT_EQ(window.dot, (platform::Point{960, 540}));
  EXPECT_EQ(window.fades.size(), 1u);
  // 2.0 + 0.5 s after the valid update; had the rejected ones restarted the countdown, no fade
  // would be due yet.
  env.runtime.advance(0.5);
  EXPECT_EQ(window.fades.back(), (Fade{0, 0.18})) << "hidden 2.5 s after the last real update";
}

TEST_F(LaserOverlayTest, FollowsTheActiveDisplayAndFallsBackToTheMainOne) {
  overlay->update(true, 1, 0.5, 0.5);
  overlay->update(true, 2, 0.5, 0.5);
  EXPECT_EQ(window.currentFrame, (platform::Rect{1920, 0, 1280, 1024}));
  // The dot is relative to the window, not the desktop: half of 1280 is 640, without the display's
  // offset of 1920.
  EXPECT_EQ(window.dot, (platform::Point{640, 512}));
  overlay->update(true, 99, 0.5, 0.5);  // a display that just went away
  EXPECT_EQ(window.currentFrame, (platform::Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(window.frameChanges, 3);
}

TEST_F(LaserOverlayTest, HideWhenNothingShowsOnlyFades) {
  overlay->hide();
  env.runtime.advance(1);
  EXPECT_FALSE(window.visible);
  EXPECT_EQ(window.orderFrontCount, 0);
}

}  // namespace
}  // namespace corvane::context
