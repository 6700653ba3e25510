// The first frame of a GNOME Wayland cast on a screen where nothing moves:
// the compositor records only when it paints, so a cast that starts just
// after the only window closed (nothing left to paint) must still get its
// picture, also when the one frame the compositor records as the cast
// starts is lost. Runs on a private headless Mutter of its own, since it
// needs a desktop without the shared test client.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/linux/asio/asio_runtime.hpp"
#include "platform/linux/wayland/mutter_bus.hpp"
#include "platform/linux/wayland/mutter_display_config.hpp"
#include "platform/linux/wayland/pipewire_capture_stream.hpp"
#include "platform/linux/wayland/wayland_screen_capture.hpp"
#include "support/private_gnome_session.hpp"
#include "support/x11_capture_support.hpp"

namespace corvane::platform {
namespace {

using testing::FrameSink;

constexpr std::uint32_t kColour = 0xc04020;

class WaylandFirstFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_.available()) GTEST_SKIP() << "no headless GNOME session: " << session_.reason();
    client_ = std::string(CORVANE_BINARY_DIR) + "/tests/wayland_test_client";
    if (::access(client_.c_str(), X_OK) != 0) GTEST_SKIP() << "the test client was not built";
    std::string error;
    bus_ = wayland::MutterBus::connect(&error);
    if (bus_) displays_ = wayland::MutterDisplayConfig::create(bus_, &error);
    ASSERT_TRUE(displays_) << error;
    capture_ = std::make_shared<wayland::WaylandScreenCapture>(bus_, displays_);
  }

  // Shows the client's window until it has painted, then closes it.
  bool showAndCloseWindow(int round) {
    const std::string log = session_.runtimeDir() + "/client" + std::to_string(round) + ".log";
    char colour[8];
    std::snprintf(colour, sizeof colour, "%06x", kColour);
    const pid_t pid = session_.start({client_, colour, log}, log + ".err");
    bool ready = false;
    // The client writes its first line once its window is mapped and painted;
    // a silent client is given up after twenty seconds.
    for (int i = 0; i < 1000 && !ready; ++i) {
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) ready = ready || line.rfind("ready ", 0) == 0;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    session_.stopProcess(pid);
    return ready;
  }

  // Waits for the first complete frame while the stream keeps delivering
  // (idle deliveries say it is alive): gives up after five seconds without
  // any delivery, or after this many idle ones, about ten seconds' worth.
  static bool waitForFirstPicture(FrameSink& sink) {
    constexpr int kMaxIdleDeliveries = 300;
    for (;;) {
      if (sink.completeCount() > 0) return true;
      const int deliveries = sink.deliveries();
      if (deliveries >= kMaxIdleDeliveries) return false;
      if (!sink.waitFor([&](const auto& r) { return static_cast<int>(r.size()) > deliveries; }, 5)) return false;
    }
  }

  testing::PrivateGnomeSession session_;
  std::string client_;
  std::shared_ptr<wayland::MutterBus> bus_;
  std::shared_ptr<wayland::MutterDisplayConfig> displays_;
  std::shared_ptr<wayland::WaylandScreenCapture> capture_;
  platform::asio::AsioRuntime runtime_{2};
};

TEST_F(WaylandFirstFrameTest, ACastRightAfterTheOnlyWindowClosedGetsAPicture) {
  const auto displays = capture_->screens();
  ASSERT_EQ(displays.size(), 1u);
  auto queue = runtime_.makeQueue("test.capture");
  // Each round: a window comes and goes, then a cast starts on the still,
  // empty desktop, with and without the pointer in the picture. In the last
  // two the compositor's first frame is lost on the way.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(showAndCloseWindow(round));
    if (round >= 2) wayland::PipeWireCaptureStream::loseFirstFrameOfNextStreamForTesting();
    FrameSink sink;
    CaptureHandlers handlers;
    handlers.onScreenFrame = sink.handler();
    CaptureConfiguration config;
    config.width = 320;
    config.height = 180;
    config.pixelFormat = PixelFormat::bgra;
    config.minimumFrameInterval = 1.0 / 30;
    config.showsCursor = round % 2 == 1;
    auto made = capture_->makeStream(displays[0], config, std::move(handlers), queue);
    ASSERT_TRUE(std::holds_alternative<CaptureStreamPtr>(made)) << std::get<CaptureError>(made).description;
    auto stream = std::get<CaptureStreamPtr>(made);
    std::promise<std::optional<CaptureError>> started;
    stream->start([&](std::optional<CaptureError> e) { started.set_value(std::move(e)); });
    ASSERT_EQ(started.get_future().get(), std::nullopt);
    EXPECT_TRUE(waitForFirstPicture(sink));
    std::promise<void> stopped;
    stream->stop([&](std::optional<CaptureError>) { stopped.set_value(); });
    stopped.get_future().wait();
  }
}

}  // namespace
}  // namespace corvane::platform
