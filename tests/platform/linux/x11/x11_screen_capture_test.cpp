// The X11 capture service against a real X server started by the test:
// monitors, colours in both pixel formats, damage tracking, the queue-depth
// bound, reconfiguration and stop, the pointer, and (where the X.Org dummy
// server can run) several monitors and display changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "platform/linux/asio/asio_runtime.hpp"
#include "platform/linux/x11/xcb_screen_capture.hpp"
#include "platform/linux/x11/xcb_screen_grabber.hpp"
#include "support/x11_capture_support.hpp"
#include "support/x_test_display.hpp"

namespace corvane::platform {
namespace {

using testing::FrameSink;
using testing::XTestDisplay;

// The size of the suite's server. Captures at this size need no scaling, and 320x240 is exactly
// half each way.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Turns a completion callback into a blocking call. nullopt means success, and a callback that
// stays away for 10 seconds comes back as an error of kind failed, so callers check one value for
// both.
std::optional<CaptureError> waitCompletion(const std::function<void(CaptureCompletion)>& call) {
  // Shared with the callback because a timeout returns from this function while the callback may
  // still come. A promise on the stack would be gone by then.
  auto promise = std::make_shared<std::promise<std::optional<CaptureError>>>();
  auto future = promise->get_future();
  call([promise](std::optional<CaptureError> e) { promise->set_value(std::move(e)); });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return CaptureError{CaptureError::Kind::failed, "timed out"};
  }
  return future.get();
}

// The server is shared by the suite, while the runtime, capture service, queue, sink and stream
// are new for each test. Frames arrive from other threads, so tests look at them through the
// sink's waits and copies.
class X11ScreenCaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The static pointer takes ownership here and TearDownTestSuite deletes it. Unlike the
    // multi-monitor tests below, a server that does not start is a failure, not a skip.
    display_ = XTestDisplay::xvfb(kWidth, kHeight, &error).release();
    ASSERT_NE(display_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    // The assertion in SetUpTestSuite leaves only that function, so each test checks the pointer
    // again before using it.
    ASSERT_NE(display_, nullptr);
    capture_ = std::make_shared<platform::x11::XcbScreenCapture>(display_->name());
    queue_ = runtime_.makeQueue("test.capture");
    // Wipes what the previous test drew on the shared screen.
    display_->fillScreen(0x000000);
  }

  void TearDown() override {
    // Also runs when an assertion ended the test early. Waiting for the stop matters because the
    // handler refers to a sink that is about to be destroyed. Tests that stop the stream
    // themselves reset stream_, which skips this.
    if (stream_) waitCompletion([&](CaptureCompletion c) { stream_->stop(std::move(c)); });
    stream_.reset();
  }

  // Returns the first display listed and does not check that it is the sole one. The callback may
  // capture the promise by reference because get() keeps this frame alive until the answer is in.
  // An error or an empty list throws, which fails the test.
  CaptureDisplay onlyDisplay() {
    std::promise<ShareableContentResult> promise;
    capture_->getShareableContent([&](ShareableContentResult r) { promise.set_value(std::move(r)); });
    auto result = promise.get_future().get();
    EXPECT_TRUE(std::holds_alternative<std::vector<CaptureDisplay>>(result));
    return std::get<std::vector<CaptureDisplay>>(result).at(0);
  }

  // The pointer is off so that it can't cover a sampled pixel. The source rectangle and queue
  // depth keep their defaults, and tests that need others set them on the result.
  static CaptureConfiguration configuration(int width, int height, PixelFormat format) {
    CaptureConfiguration c;
    c.width = width;
    c.height = height;
    c.pixelFormat = format;
    c.minimumFrameInterval = 1.0 / 60;
    c.showsCursor = false;
    return c;
  }

  // Without a display it captures the first one. The sink must outlive the stream. A failed
  // assertion here returns to the test, which goes on and fails at its next wait.
  void startStream(const CaptureConfiguration& config, FrameSink& sink, const CaptureDisplay* display = nullptr) {
    CaptureHandlers handlers;
    handlers.onScreenFrame = sink.handler();
    auto made = capture_->makeStream(display ? *display : onlyDisplay(), config, std::move(handlers), queue_);
    // The message is evaluated only when the assertion fails. Were it evaluated on success,
    // std::get would throw, since made then holds a stream.
    ASSERT_TRUE(std::holds_alternative<CaptureStreamPtr>(made)) << std::get<CaptureError>(made).description;
    stream_ = std::get<CaptureStreamPtr>(made);
    ASSERT_EQ(waitCompletion([&](CaptureCompletion c) { stream_->start(std::move(c)); }), std::nullopt);
  }

  static inline XTestDisplay* display_ = nullptr;
  // Declared ahead of the capture service, queue and stream, so it is destroyed after them.
  platform::asio::AsioRuntime runtime_{2};
  std::shared_ptr<platform::x11::XcbScreenCapture> capture_;
  base::QueuePtr queue_;
  // Outlives the stream (members go in reverse order), and TearDown stops
  // the stream before either goes.
  FrameSink sink_;
  CaptureStreamPtr stream_;
};

TEST_F(X11ScreenCaptureTest, ListsTheScreenAsTheMainDisplayInPixels) {
  const CaptureDisplay display = onlyDisplay();
  EXPECT_EQ(display.width, kWidth);
  EXPECT_EQ(display.height, kHeight);
  // The size in layout units and the size in pixels are the same here, as this display is not
  // scaled.
  EXPECT_EQ(display.pixelWidth, kWidth);
  EXPECT_FALSE(display.name.empty());
  EXPECT_EQ(capture_->mainDisplayID(), display.id);
  // The direct list must agree with the one delivered by callback.
  EXPECT_EQ(capture_->screens(), std::vector<CaptureDisplay>{display});
}

TEST_F(X11ScreenCaptureTest, AnUnreachableDisplayIsAFailureNotACrash) {
  // No server is expected at this number. Constructing the service must still work, and each call
  // after it reports the failure in its own way: an error, an empty list, an error again.
  platform::x11::XcbScreenCapture nowhere(":4095");
  std::promise<ShareableContentResult> promise;
  nowhere.getShareableContent([&](ShareableContentResult r) { promise.set_value(std::move(r)); });
  const auto result = promise.get_future().get();
  ASSERT_TRUE(std::holds_alternative<CaptureError>(result));
  // Callers can tell a display that can't be reached from a user who refused the capture.
  EXPECT_FALSE(std::get<CaptureError>(result).isUserDeclined());
  EXPECT_TRUE(nowhere.screens().empty());
  CaptureDisplay display;
  // There is no list to take a display from, so the id is made up.
  display.id = 1;
  EXPECT_TRUE(std::holds_alternative<CaptureError>(
      nowhere.makeStream(display, configuration(64, 48, PixelFormat::bgra), {}, queue_)));
}

struct ColourCase {
  PixelFormat format;
  int width;
  int height;
};

// gtest finds this by argument lookup and uses it to name the case in failure messages. It has to
// stay in the namespace of ColourCase, or gtest falls back to printing raw bytes.
void PrintTo(const ColourCase& c, std::ostream* out) {
  *out << (c.format == PixelFormat::nv12 ? "nv12 " : "bgra ") << c.width << "x" << c.height;
}

// The fixture already derives from ::testing::Test, so this adds WithParamInterface alone.
// TestWithParam would bring in a second Test base.
class X11CaptureColourTest : public X11ScreenCaptureTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(X11CaptureColourTest, DeliversTheScreenColourAtTheConfiguredSize) {
  const std::uint32_t colour = 0xc8285a;  // (200, 40, 90)
  display_->fillScreen(colour);
  FrameSink& sink = sink_;
  startStream(configuration(GetParam().width, GetParam().height, GetParam().format), sink);
  ASSERT_TRUE(sink.waitForComplete(1));
  const auto frame = sink.last();
  ASSERT_EQ(frame->width(), GetParam().width);
  ASSERT_EQ(frame->height(), GetParam().height);
  ASSERT_EQ(frame->format(), GetParam().format);
  // The screen has one colour, so the centre stands for the whole frame.
  const int x = GetParam().width / 2, y = GetParam().height / 2;
  if (GetParam().format == PixelFormat::bgra) {
    const auto got = testing::bgraAt(*frame, x, y);
    const auto want = testing::rgbOf(colour);
    // The margin of 2 leaves room for rounding in scaling and conversion.
    EXPECT_NEAR(got.r, want.r, 2);
    EXPECT_NEAR(got.g, want.g, 2);
    EXPECT_NEAR(got.b, want.b, 2);
  } else {
    const auto got = testing::nv12At(*frame, x, y);
    // NV12 frames carry BT.709 video range, where black is Y 16 and white is 235. The colour (200,
    // 40, 90) comes to about Y 83, U 134, V 196. Full range would put Y near 78, outside the
    // margin.
    const auto want = testing::bt709VideoRange(testing::rgbOf(colour));
    EXPECT_NEAR(got.y, want.y, 2);
    EXPECT_NEAR(got.u, want.u, 2);
    EXPECT_NEAR(got.v, want.v, 2);
  }
}

// Both formats at full and at half size, so conversion and scaling are tested apart and together.
INSTANTIATE_TEST_SUITE_P(Formats, X11CaptureColourTest,
                         ::testing::Values(ColourCase{PixelFormat::bgra, kWidth, kHeight},
                                           ColourCase{PixelFormat::bgra, 320, 240},
                                           ColourCase{PixelFormat::nv12, kWidth, kHeight},
                                           ColourCase{PixelFormat::nv12, 320, 240}),
                         [](const auto& testInfo) {
                           // gtest allows letters, digits and underscores in these names and wants
                           // them unique, hence nv12_320x240 with an underscore where PrintTo uses
                           // a space.
                           const ColourCase& c = testInfo.param;
                           return std::string(c.format == PixelFormat::nv12 ? "nv12_" : "bgra_") +
                                  std::to_string(c.width) + "x" + std::to_string(c.height);
                         });

TEST_F(X11ScreenCaptureTest, AStillScreenIsIdleAndDrawingInsideTheSourceMakesAFrameComplete) {
  display_->fillScreen(0x202020);
  auto config = configuration(320, 240, PixelFormat::bgra);
  config.sourceRect = Rect{320, 0, 320, 480};  // the right half
  // Replaces the 320 set above: the source is 320x480, so 160x240 keeps its shape at half scale.
  config.width = 160;
  FrameSink& sink = sink_;
  startStream(config, sink);
  ASSERT_TRUE(sink.waitForComplete(1));
  // Let the fresh-after-start frames pass, then the screen must stay idle.
  ASSERT_TRUE(sink.waitFor([](const auto& records) {
    // Any other status sets the count back to 0, so this holds when the newest five deliveries are
    // all idle, not when five are spread over the run.
    int idleInARow = 0;
    for (const auto& r : records) idleInARow = r.status == FrameStatus::idle ? idleInARow + 1 : 0;
    return idleInARow >= 5;
  }));
  const int completeBefore = sink.completeCount();

  // Outside the source rectangle: still idle.
  display_->fill(10, 10, 100, 100, 0xff0000);
  // Counted after the drawing, so the ten deliveries awaited next had a chance to notice it. At 60
  // a second they take about a sixth of a second.
  const int deliveries = sink.deliveries();
  ASSERT_TRUE(sink.waitFor([&](const auto& records) { return static_cast<int>(records.size()) >= deliveries + 10; }));
  EXPECT_EQ(sink.completeCount(), completeBefore);
  for (const auto& r : sink.records()) {
    if (r.status == FrameStatus::idle) {
      // A width of 0 is how the sink records a delivery without a picture.
      EXPECT_EQ(r.width, 0) << "idle deliveries carry no pixels";
    }
  }

  // Inside it: a complete frame showing the new colour.
  display_->fill(400, 100, 100, 100, 0x00ff00);
  ASSERT_TRUE(sink.waitForComplete(1));
  // The sampled point is the middle of the drawn square, 400 to 500 across and 100 to 200 down, so
  // blending at its edges can't reach it. Across, (450 - 320) / 2 gives 65.
  const auto frame = sink.last();
  // (450, 150) on screen is (65, 75) in the half-scale capture of the right half.
  const auto got = testing::bgraAt(*frame, 65, 75);
  // The old background was 0x20, or 32, in each channel, so both checks would fail on a frame from
  // before the drawing.
  EXPECT_NEAR(got.g, 255, 3);
  EXPECT_NEAR(got.r, 0, 3);
}

// A source rectangle with fractional edges is captured in whole pixels; the
// frame says which, and the pixels fill it edge to edge (no bars), so the
// picture and the region a packet states agree.
TEST_F(X11ScreenCaptureTest, AFractionalSourceRectangleFillsTheFrameAndSaysWhatItShows) {
  const std::uint32_t colour = 0x3c78dc;
  display_->fillScreen(colour);
  auto config = configuration(320, 206, PixelFormat::bgra);
  // From 100.5 the rectangle reaches 402.9 across and 296.9 down. Whole pixels that cover it run
  // from 100 to 403 and from 100 to 297.
  config.sourceRect = Rect{100.5, 100.5, 302.4, 196.4};
  // An arbitrary mark that must come back on the frames, so a receiver can tell which
  // configuration produced them.
  config.generation = 7;
  FrameSink& sink = sink_;
  startStream(config, sink);
  ASSERT_TRUE(sink.waitForComplete(1));
  const auto records = sink.records();
  // Looks for the first complete delivery, as idle ones may be in the list too.
  const auto complete = std::find_if(records.begin(), records.end(),
                                     [](const auto& r) { return r.status == FrameStatus::complete; });
  ASSERT_NE(complete, records.end());
  EXPECT_EQ(complete->generation, 7u);
  ASSERT_TRUE(complete->sourceRect);
  // Edges move outwards: 403 - 100 is 303 and 297 - 100 is 197. Rounding inwards would lose part
  // of what was asked for.
  EXPECT_EQ(*complete->sourceRect, (Rect{100, 100, 303, 197}));
  const auto frame = sink.last();
  const auto want = testing::rgbOf(colour);
  // The four corners and two points near the sides. Keeping the shape of 303x197 at a height of
  // 206 would give a picture about 317 wide, leaving some 3 of the 320 columns as bars, which the
  // points at x 0 and 319 would hit.
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{319, 0}, std::pair{0, 205}, std::pair{319, 205},
                             std::pair{2, 103}, std::pair{317, 103}}) {
    const auto got = testing::bgraAt(*frame, x, y);
    EXPECT_NEAR(got.b, want.b, 3) << x << "," << y;
    EXPECT_NEAR(got.g, want.g, 3) << x << "," << y;
  }
}

TEST_F(X11ScreenCaptureTest, DeliversNoFasterThanTheMinimumFrameInterval) {
  auto config = configuration(160, 120, PixelFormat::bgra);
  config.minimumFrameInterval = 0.05;
  FrameSink& sink = sink_;
  startStream(config, sink);
  // Deliveries of any status count, so idle ones are held to the interval as well. Twelve of them
  // give eleven gaps.
  ASSERT_TRUE(sink.waitFor([](const auto& records) { return records.size() >= 12; }));
  const auto records = sink.records();
  // Unthrottled capture would deliver frames milliseconds apart. Each gap
  // also carries the scheduling noise of a busy machine, so single gaps are
  // checked loosely and the mean strictly.
  for (std::size_t i = 1; i < records.size(); ++i) {
    // Half the interval: a late delivery followed by one on time makes a short gap without
    // breaking the rate.
    EXPECT_GE(records[i].presentationTime - records[i - 1].presentationTime, 0.025) << i;
  }
  // The gaps add up to last minus first, so noise in the middle cancels out. Eleven gaps at the
  // required mean span at least 0.528 s.
  const double mean =
      (records.back().presentationTime - records.front().presentationTime) / static_cast<double>(records.size() - 1);
  EXPECT_GE(mean, 0.048);
}

TEST(X11CaptureWithoutDamageTest, EveryFrameIsCompleteWhenTheServerCannotReportDamage) {
  std::string error;
  // Needs a server of its own, started with the DAMAGE extension switched off.
  auto display = XTestDisplay::xvfb(320, 240, &error, {"-extension", "DAMAGE"});
  ASSERT_TRUE(display) << error;
  // Confirms that the server obeyed the option. With DAMAGE present the test would exercise the
  // ordinary path.
  ASSERT_FALSE(display->connection().hasDamage());
  platform::asio::AsioRuntime runtime(1);
  auto queue = runtime.makeQueue("test.capture");
  platform::x11::XcbScreenCapture capture(display->name());
  FrameSink sink;
  CaptureHandlers handlers;
  handlers.onScreenFrame = sink.handler();
  CaptureConfiguration config;
  config.width = 160;
  config.height = 120;
  config.pixelFormat = PixelFormat::nv12;
  config.minimumFrameInterval = 1.0 / 60;
  config.showsCursor = false;
  auto made = capture.makeStream(capture.screens().at(0), config, std::move(handlers), queue);
  ASSERT_TRUE(std::holds_alternative<CaptureStreamPtr>(made));
  auto stream = std::get<CaptureStreamPtr>(made);
  ASSERT_EQ(waitCompletion([&](CaptureCompletion c) { stream->start(std::move(c)); }), std::nullopt);
  // Nothing is drawn in this test, yet ten complete frames must come: without damage reports the
  // service can't know that the screen stood still, so it may not call a frame idle.
  ASSERT_TRUE(sink.waitForComplete(10));
  for (const auto& r : sink.records()) EXPECT_EQ(r.status, FrameStatus::complete);
  // Waits for the stop so that no frame reaches the sink after it is destroyed.
  waitCompletion([&](CaptureCompletion c) { stream->stop(std::move(c)); });
}

TEST_F(X11ScreenCaptureTest, HoldsAtMostQueueDepthFramesAndResumesWhenTheyAreReleased) {
  auto config = configuration(160, 120, PixelFormat::nv12);
  config.queueDepth = 2;
  FrameSink& sink = sink_;
  // Set before the stream starts so that the very first frame is already kept. Buffers the sink
  // holds do not go back to the stream.
  sink.setHold(true);
  // Atomic because the painter thread reads it while the test thread clears it.
  std::atomic<bool> drawing{true};
  std::thread painter([&] {
    // A separate connection keeps the screen changing.
    auto painterDisplay = platform::x11::XcbConnection::open(display_->name());
    xcb_connection_t* c = painterDisplay->raw();
    const xcb_gcontext_t gc = xcb_generate_id(c);
    std::uint32_t value = 0;
    xcb_create_gc(c, gc, painterDisplay->root(), XCB_GC_FOREGROUND, &value);
    for (std::uint32_t i = 0; drawing; ++i) {
      // Neighbouring fills differ in colour, so each one changes the screen: 1 gives 0x101010 and
      // 2 gives 0x202020. The mask keeps 24 bits, so 16 gives 0x010100.
      value = (i * 0x101010u) & 0xffffff;
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &value);
      const xcb_rectangle_t r{0, 0, kWidth, kHeight};
      xcb_poly_fill_rectangle(c, painterDisplay->root(), gc, 1, &r);
      // xcb collects requests in a buffer. Without the flush the fills could stay there and the
      // screen would stand still.
      xcb_flush(c);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  startStream(config, sink);
  ASSERT_TRUE(sink.waitForComplete(2));
  sink.releaseLast();
  // With both buffers held, a further half second of changes yields nothing.
  const int deliveries = sink.deliveries();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Exactly the queue depth. The painter made roughly a hundred changes in that half second at
  // most.
  EXPECT_EQ(sink.completeCount(), 2);
  // Deliveries of every kind must pause, so the stream does not fill the gap with idle ones.
  EXPECT_EQ(sink.deliveries(), deliveries);
  // The stream goes on when buffers come back, so the hold ends and the last frame is let go
  // before the wait for more.
  sink.setHold(false);
  sink.releaseLast();
  EXPECT_TRUE(sink.waitForComplete(5));
  // Cleared before the join, because the painter's loop ends on nothing else.
  drawing = false;
  painter.join();
}

TEST_F(X11ScreenCaptureTest, ReconfigurationTakesEffectOnAStillScreenAndStopSilencesTheStream) {
  display_->fillScreen(0x3366cc);
  FrameSink& sink = sink_;
  startStream(configuration(kWidth, kHeight, PixelFormat::bgra), sink);
  ASSERT_TRUE(sink.waitForComplete(1));

  // Nothing changes on screen, yet the new size arrives as a complete frame.
  EXPECT_EQ(waitCompletion([&](CaptureCompletion c) {
              stream_->updateConfiguration(configuration(320, 240, PixelFormat::nv12), std::move(c));
            }),
            std::nullopt);
  // Looks at the newest record and at size and format together, so a late frame from the old
  // configuration does not pass.
  ASSERT_TRUE(sink.waitFor([](const auto& records) {
    return !records.empty() && records.back().status == FrameStatus::complete && records.back().width == 320 &&
           records.back().format == PixelFormat::nv12;
  }));

  // A source rectangle outside the display is refused and changes nothing.
  auto outside = configuration(160, 120, PixelFormat::bgra);
  outside.sourceRect = Rect{5000, 5000, 10, 10};
  const auto refused =
      waitCompletion([&](CaptureCompletion c) { stream_->updateConfiguration(outside, std::move(c)); });
  ASSERT_TRUE(refused.has_value());
  // The refused configuration asked for a width of 160. Drawing brings a new frame, and its width
  // of 320 shows that the earlier configuration is still in force.
  display_->fill(0, 0, 50, 50, 0xffffff);
  ASSERT_TRUE(sink.waitForComplete(1));
  EXPECT_EQ(sink.last()->width(), 320);

  EXPECT_EQ(waitCompletion([&](CaptureCompletion c) { stream_->stop(std::move(c)); }), std::nullopt);
  // Counted once the stop has completed, since deliveries before that are allowed.
  const int deliveries = sink.deliveries();
  display_->fill(0, 0, 50, 50, 0x000000);
  // At 60 frames a second this is time for about twelve deliveries, and the drawing just above
  // would have given them something to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sink.deliveries(), deliveries);
  // A stopped stream answers a new configuration with an error through the callback, so the caller
  // is not left waiting.
  EXPECT_TRUE(waitCompletion([&](CaptureCompletion c) {
                stream_->updateConfiguration(configuration(64, 48, PixelFormat::bgra), std::move(c));
              }).has_value());
  // Tells TearDown that there is nothing left to stop.
  stream_.reset();
}

TEST_F(X11ScreenCaptureTest, DrawsThePointerOnlyWhenAskedAndAPointerMoveIsNewContent) {
  display_->fillScreen(0xffffff);
  display_->warpPointer(100, 100);
  // Counts pixels that are not nearly white in the 40x40 square around (100, 100), where the
  // pointer starts. The capture has the size of the screen, so frame and screen positions are the
  // same.
  auto countNonWhite = [](const PixelBuffer& frame) {
    int n = 0;
    for (int y = 80; y < 120; ++y) {
      for (int x = 80; x < 120; ++x) {
        const auto p = testing::bgraAt(frame, x, y);
        n += (p.r < 250 || p.g < 250 || p.b < 250) ? 1 : 0;
      }
    }
    return n;
  };
  {
    // A separate sink keeps frames without the pointer apart from the later ones. It dies with
    // this block, before TearDown, so the stream has to be stopped and reset in here.
    FrameSink first;
    startStream(configuration(kWidth, kHeight, PixelFormat::bgra), first);
    ASSERT_TRUE(first.waitForComplete(1));
    EXPECT_EQ(countNonWhite(*first.last()), 0);
    waitCompletion([&](CaptureCompletion c) { stream_->stop(std::move(c)); });
    stream_.reset();
  }
  auto config = configuration(kWidth, kHeight, PixelFormat::bgra);
  config.showsCursor = true;
  FrameSink& sink = sink_;
  startStream(config, sink);
  ASSERT_TRUE(sink.waitForComplete(1));
  EXPECT_GT(countNonWhite(*sink.last()), 10);
  // Waits for the screen to settle first, so that the next complete frame can be put down to the
  // pointer's move.
  ASSERT_TRUE(sink.waitFor([](const auto& records) {
    int idleInARow = 0;
    for (const auto& r : records) idleInARow = r.status == FrameStatus::idle ? idleInARow + 1 : 0;
    return idleInARow >= 3;
  }));
  display_->warpPointer(300, 300);
  ASSERT_TRUE(sink.waitForComplete(1));
  // The pointer is now at (300, 300), far outside the counted square, so its old place must be
  // white again.
  EXPECT_EQ(countNonWhite(*sink.last()), 0);
}

// Two monitors of unequal size side by side on the X.Org dummy driver.
class X11MultiMonitorTest : public ::testing::Test {
 protected:
  // Starts a server for each test, because the test switches an output off and a shared server
  // would keep that change.
  void SetUp() override {
    std::string error;
    display_ = XTestDisplay::dummyXorg(&error);
    if (!display_) GTEST_SKIP() << "the X.Org dummy server cannot run here: " << error;
    // The mode has to be attached to the second output before the next command can select it.
    ASSERT_EQ(display_->run("xrandr --addmode DUMMY1 1280x720"), 0);
    // Puts the second monitor directly to the right of the first, starting at x 1920.
    ASSERT_EQ(display_->run("xrandr --output DUMMY0 --mode 1920x1080 --pos 0x0 --primary "
                            "--output DUMMY1 --mode 1280x720 --pos 1920x0"),
              0);
  }

  std::unique_ptr<XTestDisplay> display_;
  platform::asio::AsioRuntime runtime_{2};
};

TEST_F(X11MultiMonitorTest, CapturesTheChosenMonitorAndReportsItsDisconnection) {
  platform::x11::XcbScreenCapture capture(display_->name());
  // Atomic because the change handler may run on a thread other than the test's.
  std::atomic<int> changes{0};
  capture.setOnDisplaysChanged([&] { ++changes; });
  const auto monitors = capture.monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].name, "DUMMY0");
  EXPECT_EQ((platform::x11::PixelRect{monitors[0].x, monitors[0].y, monitors[0].width, monitors[0].height}),
            (platform::x11::PixelRect{0, 0, 1920, 1080}));
  EXPECT_EQ((platform::x11::PixelRect{monitors[1].x, monitors[1].y, monitors[1].width, monitors[1].height}),
            (platform::x11::PixelRect{1920, 0, 1280, 720}));
  EXPECT_EQ(capture.mainDisplayID(), monitors[0].id);

  // Red on the first monitor and blue on the second, so a capture of the wrong area shows in the
  // colour.
  display_->fill(0, 0, 1920, 1080, 0xff0000);
  display_->fill(1920, 0, 1280, 720, 0x0000ff);
  const CaptureDisplay second = platform::x11::XcbScreenCapture::toCaptureDisplay(monitors[1]);
  FrameSink sink;
  std::promise<CaptureError> stopped;
  CaptureHandlers handlers;
  handlers.onScreenFrame = sink.handler();
  handlers.onStopped = [&](CaptureError e) { stopped.set_value(e); };
  CaptureConfiguration config;
  // Half of 1280x720 each way, which makes (320, 180) below the centre of the second monitor.
  config.width = 640;
  config.height = 360;
  config.pixelFormat = PixelFormat::bgra;
  config.showsCursor = false;
  auto queue = runtime_.makeQueue("test.capture");
  auto made = capture.makeStream(second, config, std::move(handlers), queue);
  ASSERT_TRUE(std::holds_alternative<CaptureStreamPtr>(made));
  auto stream = std::get<CaptureStreamPtr>(made);
  ASSERT_EQ(waitCompletion([&](CaptureCompletion c) { stream->start(std::move(c)); }), std::nullopt);
  ASSERT_TRUE(sink.waitForComplete(1));
  const auto pixel = testing::bgraAt(*sink.last(), 320, 180);
  EXPECT_EQ(pixel.b, 255);
  EXPECT_EQ(pixel.r, 0);

  ASSERT_EQ(display_->run("xrandr --output DUMMY1 --off"), 0);
  // Taking the future this late is fine: a value set earlier stays in the promise. The handler may
  // run once at most, as a second set_value would throw.
  auto future = stopped.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // A monitor that goes away is reported as a failure, not as the user's refusal.
  EXPECT_FALSE(future.get().isUserDeclined());
  EXPECT_EQ(capture.monitors().size(), 1u);
  EXPECT_GT(changes.load(), 0);
  // The stream has already ended by itself, so the result is ignored. The wait is for the
  // handlers, which refer to locals of this test.
  waitCompletion([&](CaptureCompletion c) { stream->stop(std::move(c)); });
}

}  // namespace
}  // namespace corvane::platform
