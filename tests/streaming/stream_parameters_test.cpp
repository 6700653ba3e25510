/*
 * Pins the numbers that turn a stream request into encoded size, encoder and capture settings,
 * timeline values and refine delays. The tests call the functions directly, with no streamer
 * running, and compare exact results, so a changed clamp or rounding step fails on a specific
 * input. Where one value feeds another, as the frame rate feeds the keyframe interval, both are
 * checked from the same row. Many inputs are out of range on purpose: negative, NaN, infinite or
 * at the integer limits.
 */
#include "streaming/stream_parameters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "streaming/encoded_size.hpp"
#include "streaming/refine_schedule.hpp"

namespace corvane::streaming {
namespace {

TEST(EncodedSizeTest, CapsWidthKeepsAspectAndRoundsDownToEven) {
  const double retina = 982.0 / 1512.0;
  struct Case {
    std::int64_t maxWidth;
    std::int64_t pixelWidth;
    double aspect;
    EncodedSize expected;
  };
  // Both sides stay even and within 2 to 65536. Height follows from the already rounded width:
  // 1001 becomes 1000, and 1000 * 0.5 gives 500. A finite but enormous aspect ends at the upper
  // bound, while infinity and NaN fall to the lower one.
  const Case cases[] = {
      {1920, 3024, retina, {1920, 1246}},  // trunc(1920 * 0.6494...) = 1246
      {4000, 3024, retina, {3024, 1962}},  // the display's own width; 3024 * (982 / 1512) is 1963.99...
      {1001, 3024, 0.5, {1000, 500}},      // odd widths rounded down
      {1000, 3024, 0.5031, {1000, 502}},   // 503.1 -> 503 -> 502
      {1, 3024, retina, {2, 2}},
      {0, 3024, retina, {2, 2}},
      {-50, 3024, retina, {2, 2}},
      {1920, 3024, 1e300, {1920, 65536}},
      {1920, 3024, std::numeric_limits<double>::infinity(), {1920, 2}},
      {1920, 3024, std::nan(""), {1920, 2}},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), 1.0, {65536, 65536}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodedSize(c.maxWidth, c.pixelWidth, c.aspect), c.expected)
        << c.maxWidth << " " << c.pixelWidth << " " << c.aspect;
  }
}

TEST(StreamParametersTest, FrameRateDrivesCaptureIntervalAndKeyframeInterval) {
  struct Case {
    std::int64_t fps;
    int rate;
    int keyframeInterval;
  };
  // The rate is clamped to 5 to 60, and the keyframe interval is three seconds of frames but at
  // least 60. At 19 fps 3 * 19 = 57 is raised to 60, at 20 fps the product is exactly 60, and 90
  // fps counts as 60, giving 180.
  const Case cases[] = {{0, 5, 60}, {19, 19, 60}, {20, 20, 60}, {30, 30, 90}, {60, 60, 180}, {90, 60, 180}};
  for (const auto& c : cases) {
    protocol::StreamSettings s;
    s.fps = c.fps;
    EXPECT_EQ(captureFrameRate(s), c.rate) << c.fps;
    EXPECT_EQ(keyframeInterval(s), c.keyframeInterval) << c.fps;
    const auto properties = encoderProperties(s, platform::VideoCodec::h264);
    EXPECT_EQ(properties.expectedFrameRate, c.rate) << c.fps;
    EXPECT_EQ(properties.maxKeyFrameInterval, c.keyframeInterval) << c.fps;
    EXPECT_DOUBLE_EQ(captureConfiguration(s, {}, platform::PixelFormat::nv12, std::nullopt).minimumFrameInterval,
                     1.0 / c.rate)
        << c.fps;
  }
}

TEST(StreamParametersTest, BitrateHasAFloorAndAHardLimitOfThreeTimesTheAverage) {
  struct Case {
    std::optional<std::int64_t> kbps;
    std::int64_t average;
    std::int64_t limitBytes;
  };
  // The limit is in bytes per one-second window: 8,000,000 bits * 3 / 8 = 3,000,000 bytes. -9.3e15
  // kbps times 1000 lies just below the int64 minimum of about -9.22e18, so the floor has to hold
  // without that product wrapping to a positive rate.
  const Case cases[] = {
      {std::nullopt, 8'000'000, 3'000'000},
      {500, 1'500'000, 562'500},
      {1500, 1'500'000, 562'500},
      {10'000, 10'000'000, 3'750'000},
      {-3, 1'500'000, 562'500},
      {-9'300'000'000'000'000, 1'500'000, 562'500},
      {std::numeric_limits<std::int64_t>::min(), 1'500'000, 562'500},
  };
  for (const auto& c : cases) {
    protocol::StreamSettings s;
    s.bitrateKbps = c.kbps;
    EXPECT_EQ(averageBitrate(s), c.average);
    EXPECT_EQ(dataRateLimit(averageBitrate(s)), (platform::DataRateLimit{c.limitBytes, 1.0}));
  }
  protocol::StreamSettings huge;
  huge.bitrateKbps = std::numeric_limits<std::int64_t>::max();
  EXPECT_GT(averageBitrate(huge), 0) << "no overflow from a hostile request";
}

TEST(StreamParametersTest, EncoderAndCaptureSettings) {
  protocol::StreamSettings s;
  s.fps = 30;
  s.streamAudio = true;
  const auto hevc = encoderProperties(s, platform::VideoCodec::hevc);
  EXPECT_EQ(hevc.profile, platform::VideoEncoderProperties::Profile::hevcMain);
  EXPECT_TRUE(hevc.realTime);
  EXPECT_FALSE(hevc.allowFrameReordering);
  EXPECT_EQ(hevc.maxFrameDelayCount, 0);
  // Agrees with the frame-count limit: 90 frames at 30 fps also last three seconds.
  EXPECT_EQ(hevc.maxKeyFrameIntervalDuration, 3.0);
  EXPECT_TRUE(hevc.bt709);
  EXPECT_EQ(encoderProperties(s, platform::VideoCodec::h264).profile,
            platform::VideoEncoderProperties::Profile::h264High);

  const auto c = captureConfiguration(s, {640, 360}, platform::PixelFormat::bgra, platform::Rect{1, 2, 3, 4});
  EXPECT_EQ(c.width, 640);
  EXPECT_EQ(c.height, 360);
  EXPECT_EQ(c.pixelFormat, platform::PixelFormat::bgra);
  EXPECT_EQ(c.queueDepth, 4);
  EXPECT_TRUE(c.scalesToFit);
  EXPECT_TRUE(c.showsCursor);
  EXPECT_EQ(c.sourceRect, (platform::Rect{1, 2, 3, 4}));
}

TEST(StreamParametersTest, TimelineMillisecondsRoundHalfAwayFromZeroAndNeverGoNegative) {
  EXPECT_EQ(timelineMilliseconds(100.0, 100.0), 0u);
  // 33.4 ms rounds down to 33. The next check is an exact half, where rounding to even would give
  // 12.
  EXPECT_EQ(timelineMilliseconds(100.0, 100.0334), 33u);
  EXPECT_EQ(timelineMilliseconds(0.0, 0.0125), 13u);  // 12.5 -> 13
  EXPECT_EQ(timelineMilliseconds(100.0, 99.0), 0u);
  EXPECT_EQ(timelineMilliseconds(100.0, std::nan("")), 0u);
  EXPECT_EQ(timelineMilliseconds(0.0, std::numeric_limits<double>::infinity()), 0u);
}

TEST(RefineScheduleTest, DecayingDelaysThenASteadyInterval) {
  EXPECT_DOUBLE_EQ(refineDelay(0, false), 0.25);
  EXPECT_DOUBLE_EQ(refineDelay(1, false), 0.35);
  EXPECT_DOUBLE_EQ(refineDelay(2, false), 0.8);
  EXPECT_DOUBLE_EQ(refineDelay(3, false), 2.5);
  // Steps past the last listed delay keep the steady 2.5 s, so a large step number is valid input.
  EXPECT_DOUBLE_EQ(refineDelay(40, false), 2.5);
  EXPECT_DOUBLE_EQ(refineDelay(2, true), 0.0);
}

}  // namespace
}  // namespace corvane::streaming
