/*
 * Drives the bitrate controller with made-up seconds of sent and dropped frames and checks the
 * bitrate after each. start() sets the target and the current rate, and tick() judges one second:
 * too many drops cut the rate by 30 percent, and three clean seconds raise it by 20 percent,
 * between a floor and the target. No clock is involved, so results depend only on the order of the
 * ticks.
 */
#include "streaming/bitrate_controller.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::streaming {
namespace {

// Frame counts of one second, as passed to tick().
struct Second {
  std::int64_t sent;
  std::int64_t dropped;
};

// Runs the seconds and returns the bitrate after each.
std::vector<std::int64_t> ladder(BitrateController& abr, const std::vector<Second>& seconds) {
  std::vector<std::int64_t> out;
  for (const auto& s : seconds) {
    abr.tick(s.sent, s.dropped);
    out.push_back(abr.bitrate());
  }
  return out;
}

TEST(BitrateControllerTest, CongestionStepsDownToTheFloorAndCleanSecondsClimbBack) {
  BitrateController abr;
  abr.start(10'000'000);
  const std::vector<Second> congested(6, {0, 30});
  // Each step is 0.7 times the last. The fifth would be 1,680,700, below the floor of 2,000,000,
  // so it stops there and the sixth changes nothing.
  EXPECT_EQ(ladder(abr, congested), (std::vector<std::int64_t>{7'000'000, 4'900'000, 3'430'000, 2'401'000,
                                                               2'000'000, 2'000'000}));
  const std::vector<Second> clean(3, {30, 0});
  std::vector<std::int64_t> steps;
  // Each round is three clean seconds, exactly one raise, and the loop ends when the target is
  // reached.
  while (abr.bitrate() < abr.target()) {
    ladder(abr, clean);
    steps.push_back(abr.bitrate());
  }
  // Each step is 1.2 times the last, with fractions cut off: 5,971,968 × 1.2 = 7,166,361.6 becomes
  // 7,166,361. The last raise would give 10,319,559 and is capped at the target.
  EXPECT_EQ(steps, (std::vector<std::int64_t>{2'400'000, 2'880'000, 3'456'000, 4'147'200, 4'976'640, 5'971'968,
                                              7'166'361, 8'599'633, 10'000'000}));
}

TEST(BitrateControllerTest, FloorDependsOnTheTarget) {
  struct Case {
    std::int64_t target;
    std::int64_t floor;
  };
  // The values fit a fifth of the target, but at least 500,000 and never above the target itself.
  // At 2,500,000 a fifth is exactly 500,000, and one bit less already falls under that minimum.
  const Case cases[] = {{10'000'000, 2'000'000}, {2'500'000, 500'000}, {2'499'999, 500'000},
                        {1'500'000, 500'000},    {400'000, 400'000}};
  for (const auto& c : cases) EXPECT_EQ(BitrateController::floorFor(c.target), c.floor) << c.target;

  BitrateController abr;
  abr.start(1'500'000);
  ladder(abr, std::vector<Second>(10, {1, 9}));
  EXPECT_EQ(abr.bitrate(), 500'000);
}

// The share is dropped / (sent + dropped): 2 of 12 is congestion, while 3 of 20 is exactly 15
// percent and is not.
TEST(BitrateControllerTest, OnlyMoreThanFifteenPercentDroppedIsCongestion) {
  struct Case {
    const char* name;
    Second second;
    std::int64_t bitrate;
  };
  const Case cases[] = {
      {"10 sent, 2 dropped (16.7 %)", {10, 2}, 7'000'000},
      {"10 sent, 1 dropped (9.1 %)", {10, 1}, 10'000'000},
      {"17 sent, 3 dropped (exactly 15 %)", {17, 3}, 10'000'000},
      {"0 sent, 1 dropped", {0, 1}, 7'000'000},
  };
  for (const auto& c : cases) {
    BitrateController abr;
    abr.start(10'000'000);
    abr.tick(c.second.sent, c.second.dropped);
    EXPECT_EQ(abr.bitrate(), c.bitrate) << c.name;
  }
}

TEST(BitrateControllerTest, CleanSecondCountSurvivesLightLossAndIdleSeconds) {
  BitrateController abr;
  abr.start(10'000'000);
  abr.tick(0, 10);  // 7 000 000
  abr.tick(20, 0);
  abr.tick(10, 1);  // light loss: count kept at 1
  abr.tick(0, 0);   // idle: nothing at all
  EXPECT_EQ(abr.cleanSeconds(), 1);
  abr.tick(20, 0);
  EXPECT_EQ(abr.bitrate(), 7'000'000);
  // tick() returns the new bitrate when it changes one; 7,000,000 × 1.2 = 8,400,000.
  EXPECT_EQ(abr.tick(20, 0), 8'400'000) << "third clean second raises once";
  EXPECT_EQ(abr.cleanSeconds(), 0) << "and a new count of three starts";
}

TEST(BitrateControllerTest, AtTheTargetCleanSecondsKeepCountingUntilCongestion) {
  BitrateController abr;
  abr.start(4'000'000);
  // At the target there is nothing to raise, so tick() reports no change and the count is not
  // reset after three.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(abr.tick(25, 0));
  EXPECT_EQ(abr.cleanSeconds(), 7);
  EXPECT_EQ(abr.tick(5, 5), 2'800'000);
  EXPECT_EQ(abr.cleanSeconds(), 0);
  abr.start(6'000'000);
  EXPECT_EQ(abr.bitrate(), 6'000'000) << "a restart discards the adapted value";
  EXPECT_EQ(abr.target(), 6'000'000);
}

}  // namespace
}  // namespace corvane::streaming
