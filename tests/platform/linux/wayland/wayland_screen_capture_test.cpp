// The GNOME Wayland capture service against a private headless Mutter: the
// monitor as a display in points and pixels, frames showing the test client's
// colour in both pixel formats, a still screen costing idle deliveries only,
// and a source rectangle.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/linux/asio/asio_runtime.hpp"
#include "platform/linux/wayland/wayland_screen_capture.hpp"
#include "platform/linux/wayland/wayland_screenshot_source.hpp"
#include "support/x11_capture_support.hpp"
#include "wayland_test_session.hpp"

namespace corvane::platform {
namespace {

using testing::FrameSink;
using testing::WaylandTestSession;

// Hands `call` a completion and blocks until it is answered, for up to twenty seconds.
// std::nullopt means success; a missing answer comes back as a `failed` error, so callers compare
// one value for both outcomes.
std::optional<CaptureError> waitCompletion(const std::function<void(CaptureCompletion)>& call) {
  auto promise = std::make_shared<std::promise<std::optional<CaptureError>>>();
  auto future = promise->get_future();
  // The completion shares ownership of the promise. An answer arriving after the timeout still
  // finds it alive, though this function has returned by then.
  call([promise](std::optional<CaptureError> e) { promise->set_value(std::move(e)); });
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    return CaptureError{CaptureError::Kind::failed, "no answer"};
  }
  return future.get();
}

// Waits until the newest complete frame satisfies `good`. Gives up after five
// seconds without a new complete frame, or after a hundred that all missed.
bool waitForPicture(FrameSink& sink, const std::function<bool(const PixelBuffer&)>& good) {
  // The frame already held is tested before any waiting. On a still screen no further complete
  // frame may come, so waiting first could miss a picture that is already right.
  for (int i = 0; i < 100; ++i) {
    if (auto last = sink.last(); last && good(*last)) return true;
    if (!sink.waitForComplete(1, 5)) return false;
  }
  return false;
}

// One compositor session serves the whole suite, while capture object, queue and sink are new for
// each test, so frame counts start afresh. Members are destroyed in reverse order: the stream goes
// first and the runtime that made the queue goes last.
class WaylandScreenCaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = new WaylandTestSession(); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }

  void SetUp() override {
    // Skipping returns from SetUp and leaves out the test body, but TearDown still runs. That is
    // why TearDown must cope with a null stream_.
    if (!session_->available()) GTEST_SKIP() << "no headless GNOME session: " << session_->reason();
    capture_ = std::make_shared<wayland::WaylandScreenCapture>(session_->bus(), session_->displays());
    queue_ = runtime_.makeQueue("test.capture");
  }

  void TearDown() override {
    // Stopping is asynchronous, so its answer is awaited before the stream is released and the
    // sink behind its handler is destroyed.
    if (stream_) waitCompletion([&](CaptureCompletion c) { stream_->stop(std::move(c)); });
    stream_.reset();
  }

  static CaptureConfiguration configuration(int width, int height, PixelFormat format) {
    CaptureConfiguration c;
    c.width = width;
    c.height = height;
    c.pixelFormat = format;
    c.minimumFrameInterval = 1.0 / 30;
    // Without the cursor, a pointer resting on the sampled point cannot alter the colour.
    c.showsCursor = false;
    return c;
  }

  // Blocks without a time limit until the content query answers. The check is an EXPECT because
  // ASSERT cannot be used in a function returning a value; with an error or an empty list,
  // std::get or at(0) throws and fails the test.
  CaptureDisplay onlyDisplay() {
    std::promise<ShareableContentResult> promise;
    capture_->getShareableContent([&](ShareableContentResult r) { promise.set_value(std::move(r)); });
    auto result = promise.get_future().get();
    EXPECT_TRUE(std::holds_alternative<std::vector<CaptureDisplay>>(result));
    return std::get<std::vector<CaptureDisplay>>(result).at(0);
  }

  // Streams the only display into sink_. A failed ASSERT leaves just this helper, so each test
  // goes on to its own wait for a first frame.
  void startStream(const CaptureConfiguration& config) {
    CaptureHandlers handlers;
    handlers.onScreenFrame = sink_.handler();
    auto made = capture_->makeStream(onlyDisplay(), config, std::move(handlers), queue_);
    ASSERT_TRUE(std::holds_alternative<CaptureStreamPtr>(made)) << std::get<CaptureError>(made).description;
    // Stored before starting, so TearDown also stops a stream whose start reported an error.
    stream_ = std::get<CaptureStreamPtr>(made);
    ASSERT_EQ(waitCompletion([&](CaptureCompletion c) { stream_->start(std::move(c)); }), std::nullopt);
  }

  static inline WaylandTestSession* session_ = nullptr;
  platform::asio::AsioRuntime runtime_{2};
  std::shared_ptr<wayland::WaylandScreenCapture> capture_;
  base::QueuePtr queue_;
  FrameSink sink_;
  CaptureStreamPtr stream_;
};

TEST_F(WaylandScreenCaptureTest, ListsTheVirtualMonitorAsTheMainDisplay) {
  const CaptureDisplay display = onlyDisplay();
  EXPECT_EQ(display.width, 1280);
  EXPECT_EQ(display.height, 720);
  // Points and pixels agree because the virtual monitor has scale 1.
  EXPECT_EQ(display.pixelWidth, 1280);
  EXPECT_FALSE(display.name.empty());
  EXPECT_EQ(capture_->mainDisplayID(), display.id);
  EXPECT_EQ(capture_->screens(), std::vector<CaptureDisplay>{display});
}

TEST_F(WaylandScreenCaptureTest, FramesShowTheClientsColourInBgra) {
  startStream(configuration(320, 180, PixelFormat::bgra));
  ASSERT_TRUE(sink_.waitForComplete(1, 20));
  const auto expected = testing::rgbOf(testing::kClientColour);
  // The first complete frame may predate the client's final picture, so later frames are accepted
  // too. The sample is the centre of the frame: 320x180 is a quarter of 1280x720 in each
  // direction, so (160, 90) corresponds to (640, 360) on the monitor. Each channel may be off by
  // 2.
  ASSERT_TRUE(waitForPicture(sink_, [&](const PixelBuffer& frame) {
    const auto c = testing::bgraAt(frame, 160, 90);
    return std::abs(c.r - expected.r) <= 2 && std::abs(c.g - expected.g) <= 2 && std::abs(c.b - expected.b) <= 2;
  }));
  const auto last = sink_.last();
  EXPECT_EQ(last->width(), 320);
  EXPECT_EQ(last->height(), 180);
}

TEST_F(WaylandScreenCaptureTest, FramesShowTheClientsColourInNv12AndAStillScreenIsIdle) {
  startStream(configuration(640, 360, PixelFormat::nv12));
  // The expected colour is converted to video-range BT.709 first, since NV12 frames hold luma and
  // chroma instead of RGB.
  const auto expected = testing::bt709VideoRange(testing::rgbOf(testing::kClientColour));
  ASSERT_TRUE(sink_.waitForComplete(1, 20));
  ASSERT_TRUE(waitForPicture(sink_, [&](const PixelBuffer& frame) {
    const auto c = testing::nv12At(frame, 320, 180);
    return std::abs(c.y - expected.y) <= 2 && std::abs(c.u - expected.u) <= 2 && std::abs(c.v - expected.v) <= 2;
  }));
  // Nothing moves on the screen: the next deliveries carry no pixels.
  const int before = sink_.completeCount();
  const int deliveries = sink_.deliveries();
  // Counts deliveries of every status. If 40 had arrived, 12 of them complete, this waits for 70
  // in total, and at most 22 of those may be complete. The allowance of ten leaves room for late
  // repaints.
  ASSERT_TRUE(sink_.waitFor([&](const auto& r) { return static_cast<int>(r.size()) >= deliveries + 30; }, 10));
  EXPECT_LE(sink_.completeCount() - before, 10);
}

TEST_F(WaylandScreenCaptureTest, ASourceRectangleFillsTheFrame) {
  auto config = configuration(200, 100, PixelFormat::bgra);
  // 400x200 and the 200x100 output are both 2:1, so the rectangle fits at half size without bars.
  config.sourceRect = Rect{100, 100, 400, 200};
  startStream(config);
  ASSERT_TRUE(sink_.waitForComplete(1, 20));
  const auto records = sink_.records();
  for (const auto& r : records) {
    // Only complete records must carry the rectangle; idle ones are passed over.
    if (r.status != FrameStatus::complete) continue;
    ASSERT_TRUE(r.sourceRect.has_value());
    EXPECT_EQ(*r.sourceRect, (Rect{100, 100, 400, 200}));
  }
}

TEST_F(WaylandScreenCaptureTest, ASnapshotShowsTheClientAtTheAskedSize) {
  wayland::WaylandScreenshotSource source(session_->bus(), session_->displays(), queue_);
  const auto displays = source.displays();
  ASSERT_TRUE(std::holds_alternative<std::vector<ScreenshotDisplay>>(displays));
  const auto& list = std::get<std::vector<ScreenshotDisplay>>(displays);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].width, 1280);
  EXPECT_EQ(list[0].pointPixelScale, 1);
  const auto expected = testing::rgbOf(testing::kClientColour);
  auto close = [&expected](const auto& colour) {
    return std::abs(colour.r - expected.r) <= 2 && std::abs(colour.g - expected.g) <= 2 &&
           std::abs(colour.b - expected.b) <= 2;
  };
  // The compositor fades a new window in; on a busy machine the fade can
  // still be running. Shots are taken again while the picture still changes.
  auto shot = source.capture(list[0].id, 200, 100);
  ASSERT_TRUE(std::holds_alternative<PixelBufferPtr>(shot)) << std::get<ScreenshotFailure>(shot).description;
  auto c = testing::bgraAt(*std::get<PixelBufferPtr>(shot), 100, 50);
  // Ends when the colour matches or when two shots 300 ms apart give the same sample. A settled
  // but wrong colour therefore leaves the loop and fails the EXPECT_NEAR checks below.
  for (;;) {
    if (close(c)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto again = source.capture(list[0].id, 200, 100);
    ASSERT_TRUE(std::holds_alternative<PixelBufferPtr>(again)) << std::get<ScreenshotFailure>(again).description;
    const auto next = testing::bgraAt(*std::get<PixelBufferPtr>(again), 100, 50);
    // shot and c are replaced together, so the size and colour checks below describe the same
    // picture.
    shot = std::move(again);
    const bool settled = next.r == c.r && next.g == c.g && next.b == c.b;
    c = next;
    if (settled) break;
  }
  const auto& picture = *std::get<PixelBufferPtr>(shot);
  EXPECT_EQ(picture.width(), 200);
  EXPECT_EQ(picture.height(), 100);
  EXPECT_EQ(picture.format(), PixelFormat::bgra);
  EXPECT_NEAR(c.r, expected.r, 2);
  EXPECT_NEAR(c.g, expected.g, 2);
  EXPECT_NEAR(c.b, expected.b, 2);
  // An id that no display has must give a failure, not a picture of some other monitor.
  EXPECT_TRUE(std::holds_alternative<ScreenshotFailure>(source.capture(12345, 200, 100)));
}

}  // namespace
}  // namespace corvane::platform
