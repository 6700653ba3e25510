// The laser dot on a private Xvfb, driven by the overlay logic: red pixels
// where the phone points, clicks that reach the window beneath, no dot in a
// snapshot, and gone once the overlay hides it. Waits end when the screen
// shows the change; their limits only catch a hang.

#include "platform/linux/x11/x11_laser_window.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "base/manual_runtime.hpp"
#include "context/laser_overlay.hpp"
#include "platform/linux/x11/x11_display_layout.hpp"
#include "platform/linux/x11/xcb_screenshot_source.hpp"
#include "support/x_test_display.hpp"

namespace corvane::platform::x11 {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

bool isLaserRed(std::uint32_t bgrx) {
  const int r = (bgrx >> 16) & 0xff, g = (bgrx >> 8) & 0xff, b = bgrx & 0xff;
  return r > 200 && g < 110 && b < 120;
}

bool waitUntil(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class X11LaserWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    display = testing::XTestDisplay::xvfb(kWidth, kHeight, &error);
    if (!display) GTEST_SKIP() << "Xvfb is not available: " << error;
    display->fillScreen(0x202020);
    c = display->connection().raw();

    // An ordinary window under the dot that wants clicks.
    beneath = xcb_generate_id(c);
    const std::uint32_t values[] = {0x00c000, 1, XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, beneath, display->connection().root(), 220, 140, 200, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, display->connection().screen()->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, beneath);
    display->sync();

    layout = X11DisplayLayout::open(display->name());
    ASSERT_TRUE(layout);
    window = std::make_shared<X11LaserWindow>(display->name());
    overlay = context::LaserOverlay::create(runtime, window, layout);
  }

  std::uint32_t pixel(int x, int y) {
    xcb_get_image_cookie_t cookie =
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, display->connection().root(), static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), 1, 1, ~0u);
    XcbReply<xcb_get_image_reply_t> reply{xcb_get_image_reply(c, cookie, nullptr)};
    if (!reply || xcb_get_image_data_length(reply.get()) < 4) return 0;
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_get_image_data(reply.get()), 4);
    return value;
  }

  bool clickedBeneath() {
    bool pressed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      if ((event->response_type & 0x7f) == XCB_BUTTON_PRESS &&
          reinterpret_cast<xcb_button_press_event_t*>(event)->event == beneath) {
        pressed = true;
      }
      std::free(event);
    }
    return pressed;
  }

  base::ManualRuntime runtime;
  std::unique_ptr<testing::XTestDisplay> display;
  xcb_connection_t* c = nullptr;
  xcb_window_t beneath = 0;
  std::shared_ptr<X11DisplayLayout> layout;
  std::shared_ptr<X11LaserWindow> window;
  std::shared_ptr<context::LaserOverlay> overlay;
};

TEST_F(X11LaserWindowTest, DotShowsPassesClicksThroughStaysOutOfSnapshotsAndHides) {
  const DisplayId main = layout->mainDisplay();
  EXPECT_FALSE(isLaserRed(pixel(kWidth / 2, kHeight / 2)));
  overlay->update(true, main, 0.5, 0.5);
  ASSERT_TRUE(waitUntil([&] { return isLaserRed(pixel(kWidth / 2, kHeight / 2)); }));
  EXPECT_FALSE(isLaserRed(pixel(kWidth / 2 + 30, kHeight / 2))) << "only the dot is painted";

  // A click on the dot reaches the window beneath it.
  ASSERT_EQ(display->run("xdotool mousemove 320 240 click 1"), 0);
  EXPECT_TRUE(waitUntil([&] { return clickedBeneath(); }));

  // A snapshot taken while the dot shows has no red at all.
  XcbScreenshotSource screenshots(display->name());
  auto shot = screenshots.capture(main, kWidth, kHeight);
  ASSERT_TRUE(std::holds_alternative<PixelBufferPtr>(shot));
  const auto& picture = std::get<PixelBufferPtr>(shot);
  int red = 0;
  for (int y = 0; y < kHeight; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(picture->plane(0).data + y * picture->plane(0).bytesPerRow);
    for (int x = 0; x < kWidth; ++x) red += isLaserRed(row[x]);
  }
  EXPECT_EQ(red, 0);
  // ... and the dot is back on the screen afterwards.
  EXPECT_TRUE(waitUntil([&] { return isLaserRed(pixel(kWidth / 2, kHeight / 2)); }));

  // Beyond the edges it sits in the bottom-left corner.
  overlay->update(true, main, -0.2, 1.3);
  EXPECT_TRUE(waitUntil([&] { return isLaserRed(pixel(2, kHeight - 3)) && !isLaserRed(pixel(kWidth / 2, kHeight / 2)); }));

  // 2.5 s after the last message it fades, and the window goes.
  runtime.advance(context::kLaserAutoHideSeconds);
  runtime.advance(context::kLaserOrderOutSeconds);
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(waitUntil([&] { return !isLaserRed(pixel(2, kHeight - 3)); }));
}

}  // namespace
}  // namespace corvane::platform::x11
