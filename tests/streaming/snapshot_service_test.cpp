/*
 * Checks how a snapshot is sized, taken and compressed. The size rules are tested directly through
 * a table. The other tests run a whole capture against a fake source that records its requests and
 * an encoder whose output size the test chooses: a display is picked, its picture size worked out,
 * the picture taken and then encoded at falling quality until it fits. The result holds either the
 * bytes or an error. Requests and qualities add up over the captures of one test.
 */
#include "streaming/snapshot_service.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/fake/fake_screenshot_source.hpp"

namespace corvane::streaming {
namespace {

// Encoder whose output size is a function of the quality, recording every
// quality it was asked for.
class SizedJpegEncoder final : public platform::JpegEncoder {
 public:
  // A size of 0 makes encode() fail.
  std::function<std::size_t(double)> sizeFor = [](double) { return std::size_t{1000}; };
  std::vector<double> qualities;

  std::optional<base::Bytes> encode(const platform::PixelBuffer&, double quality, std::size_t headroom) override {
    qualities.push_back(quality);
    const std::size_t size = sizeFor(quality);
    if (size == 0) return std::nullopt;
    // The headroom counts towards the returned size, so a test that expects exactly the chosen
    // size also expects no headroom in the result.
    return base::Bytes(headroom + size, 0xAB);
  }
};

TEST(SnapshotServiceTest, PictureSizeFollowsTheSizingRules) {
  struct Case {
    double width, height, scale;
    std::int64_t maxWidth;
    SnapshotSize expected;
  };
  // Width is points times scale, limited to maxWidth, where a limit below 640 counts as 640.
  // Height follows in proportion, and both are rounded down to even numbers. For a limit of 320:
  // 640 x 982 / 1512 = 415.66, then 415, then 414.
  const Case cases[] = {
      {1512, 982, 2, 4000, {3024, 1964}},
      {1512, 982, 2, 1000, {1000, 648}},  // 649.47 -> 649 -> even
      {1512, 982, 2, 320, {640, 414}},    // small requests still get 640
      {1512, 982, 2, 640, {640, 414}},
      {1512, 982, 0.5, 4000, {1512, 982}},  // scale below 1 counts as 1
      {500, 300, 1, 320, {500, 300}},       // a display narrower than 640
      {1, 1, 1, 4000, {2, 2}},              // never below 2 x 2
      {1921, 1081, 1, 4000, {1920, 1080}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SnapshotService::pictureSize(c.width, c.height, c.scale, c.maxWidth), c.expected)
        << c.width << "x" << c.height << " @" << c.scale << " max " << c.maxWidth;
  }
  // A side of 0.5 or 0 gives no size at all, whereas 1 x 1 above is still raised to 2 x 2.
  EXPECT_FALSE(SnapshotService::pictureSize(0.5, 900, 1, 1000));
  EXPECT_FALSE(SnapshotService::pictureSize(900, 0, 1, 1000));
}

class SnapshotCaptureTest : public ::testing::Test {
 protected:
  platform::fake::FakeScreenshotSource source;
  SizedJpegEncoder encoder;

  void SetUp() override {
    // Id, width and height in points, scale. The order matters, as the first entry replaces a
    // display that is gone.
    source.displayList = {{1, 1512, 982, 2}, {7, 1280, 960, 1}};
  }
};

TEST_F(SnapshotCaptureTest, ShootsTheRequestedDisplayOrTheFirstWhenItIsGone) {
  auto result = SnapshotService::capture(source, encoder, 7, 1000, 0.82);
  ASSERT_TRUE(std::holds_alternative<base::Bytes>(result));
  EXPECT_EQ(std::get<base::Bytes>(result).size(), 1000u);
  result = SnapshotService::capture(source, encoder, 99, 4000, 0.82);
  ASSERT_TRUE(std::holds_alternative<base::Bytes>(result));
  ASSERT_EQ(source.requests.size(), 2u);
  EXPECT_EQ(source.requests[0].displayID, 7u);
  EXPECT_EQ(source.requests[0].width, 1000);
  // 960 x 1000 / 1280 = 750. The second request falls back to display 1, whose 1512 x 2 = 3024
  // pixels stay below the limit of 4000.
  EXPECT_EQ(source.requests[0].height, 750);
  EXPECT_EQ(source.requests[1].displayID, 1u);
  EXPECT_EQ(source.requests[1].width, 3024);
}

TEST_F(SnapshotCaptureTest, LowersQualityWhileTooLargeDownToTheFloor) {
  encoder.sizeFor = [](double) { return std::size_t{3'000'000}; };
  auto result = SnapshotService::capture(source, encoder, 1, 4000, 0.82);
  ASSERT_TRUE(std::holds_alternative<base::Bytes>(result)) << "the last result is returned whatever its size";
  ASSERT_EQ(encoder.qualities.size(), 5u);
  // Steps of 0.15. From 0.37 the next would be 0.22, so the floor of 0.35 is tried instead, and it
  // is the last attempt.
  const double expected[] = {0.82, 0.67, 0.52, 0.37, 0.35};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(encoder.qualities[i], expected[i], 1e-9);
}

TEST_F(SnapshotCaptureTest, StopsAsSoonAsTheResultFits) {
  // 0.82 and 0.67 give one byte too many; 0.52 gives exactly the limit, so the third attempt ends
  // the loop.
  encoder.sizeFor = [](double q) { return q > 0.6 ? std::size_t{2'500'001} : std::size_t{2'500'000}; };
  auto result = SnapshotService::capture(source, encoder, 1, 4000, 0.82);
  ASSERT_TRUE(std::holds_alternative<base::Bytes>(result));
  EXPECT_EQ(std::get<base::Bytes>(result).size(), 2'500'000u) << "exactly the limit is accepted";
  EXPECT_EQ(encoder.qualities.size(), 3u);
}

TEST_F(SnapshotCaptureTest, ReportsNoDisplayEncodingAndPlatformFailures) {
  source.displayList.clear();
  auto result = SnapshotService::capture(source, encoder, 1, 1000, 0.82);
  ASSERT_TRUE(std::holds_alternative<SnapshotError>(result));
  EXPECT_EQ(std::get<SnapshotError>(result).kind, SnapshotError::Kind::noDisplay);

  // This display is found but too small to have a picture size, which is reported in the same way
  // as having no display.
  source.displayList = {{3, 0.5, 0.5, 1}};
  result = SnapshotService::capture(source, encoder, 3, 1000, 0.82);
  EXPECT_EQ(std::get<SnapshotError>(result).kind, SnapshotError::Kind::noDisplay);

  source.displayList = {{1, 1512, 982, 2}};
  encoder.sizeFor = [](double) { return std::size_t{0}; };
  result = SnapshotService::capture(source, encoder, 1, 1000, 0.82);
  EXPECT_EQ(std::get<SnapshotError>(result).kind, SnapshotError::Kind::encodingFailed);

  // The encoder is still set to fail, so the platform error shows that a failed screenshot ends
  // the capture before encoding.
  source.failure = platform::ScreenshotFailure{"the X server refused"};
  result = SnapshotService::capture(source, encoder, 1, 1000, 0.82);
  EXPECT_EQ(std::get<SnapshotError>(result).kind, SnapshotError::Kind::platform);
  EXPECT_EQ(std::get<SnapshotError>(result).description, "the X server refused");
}

}  // namespace
}  // namespace corvane::streaming
