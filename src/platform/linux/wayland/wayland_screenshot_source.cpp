/*
 * Takes a still picture by running a screen cast just long enough to get one complete frame.
 * capture() starts a stream and blocks, while the stream's handlers record frames and errors in a
 * Shot shared with the waiting thread. The wait ends with a picture, an error, a silent cast or
 * too many deliveries without a picture; then the stream is stopped and the outcome returned. Each
 * call has its own Shot and stream, so calls share no capture state.
 */
#include "platform/linux/wayland/wayland_screenshot_source.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/linux/wayland/mutter_display_config.hpp"
#include "platform/linux/wayland/pipewire_capture_stream.hpp"
#include "platform/linux/wayland/wayland_screen_capture.hpp"

namespace corvane::platform::wayland {

namespace {

// A screen cast that has delivered nothing for this long is taken as broken.
constexpr auto kSilence = std::chrono::seconds(5);
// A cast that keeps saying "nothing new" this many times without a first
// picture has none to give.
constexpr int kMaxEmptyDeliveries = 300;

}  // namespace

std::variant<std::vector<ScreenshotDisplay>, ScreenshotFailure> WaylandScreenshotSource::displays() {
  std::vector<ScreenshotDisplay> out;
  for (const auto& m : displays_->monitors()) {
    // The last value is the scale, pixels per point: 3840 pixels across 1920 points give 2. A
    // monitor without width gets 1, which avoids a division by zero.
    out.push_back({m.id, m.bounds.width, m.bounds.height, m.bounds.width > 0 ? m.pixelWidth / m.bounds.width : 1});
  }
  if (out.empty()) return ScreenshotFailure{"the compositor lists no monitor"};
  return out;
}

std::variant<PixelBufferPtr, ScreenshotFailure> WaylandScreenshotSource::capture(std::uint32_t displayID, int width,
                                                                               int height) {
  LogicalMonitor monitor;
  if (!displays_->find(displayID, &monitor)) return ScreenshotFailure{"the display is not connected"};
  struct Shot {
    std::mutex mutex;
    std::condition_variable changed;
    PixelBufferPtr picture;
    std::optional<std::string> error;
    int deliveries = 0;
  };
  // Shared with the handlers, since one may still run after capture() has returned; a Shot on the
  // stack would be gone by then.
  auto shot = std::make_shared<Shot>();
  CaptureConfiguration configuration;
  configuration.width = width;
  configuration.height = height;
  configuration.pixelFormat = PixelFormat::bgra;
  configuration.scalesToFit = false;
  configuration.showsCursor = false;
  configuration.queueDepth = 2;
  CaptureHandlers handlers;
  handlers.onScreenFrame = [shot](ScreenFrame frame) {
    std::lock_guard lock(shot->mutex);
    ++shot->deliveries;
    // Keeps the first complete frame and ignores later ones. Other frames still count as
    // deliveries, which keeps the wait below going.
    if (frame.status == FrameStatus::complete && frame.buffer && !shot->picture) shot->picture = frame.buffer;
    shot->changed.notify_all();
  };
  handlers.onStopped = [shot](CaptureError error) {
    std::lock_guard lock(shot->mutex);
    shot->error = error.description;
    shot->changed.notify_all();
  };
  auto made = PipeWireCaptureStream::create(bus_, displays_, WaylandScreenCapture::toCaptureDisplay(monitor),
                                            configuration, std::move(handlers), queue_);
  if (auto* error = std::get_if<CaptureError>(&made)) return ScreenshotFailure{error->description};
  CaptureStreamPtr stream = std::get<CaptureStreamPtr>(made);
  stream->start([shot](std::optional<CaptureError> error) {
    if (!error) return;
    std::lock_guard lock(shot->mutex);
    shot->error = error->description;
    shot->changed.notify_all();
  });
  std::unique_lock lock(shot->mutex);
  // Waits while deliveries come (idle ones say the cast is alive).
  int seen = -1;
  // Starting seen at -1 lets the first round run with no deliveries yet. Each delivery begins a
  // new wait of five seconds. If one passes without any, say with the count still at 3, seen
  // equals deliveries and the loop ends.
  while (!shot->picture && !shot->error && seen != shot->deliveries && shot->deliveries < kMaxEmptyDeliveries) {
    seen = shot->deliveries;
    shot->changed.wait_for(lock, kSilence, [&] { return shot->picture || shot->error || shot->deliveries != seen; });
  }
  PixelBufferPtr picture = shot->picture;
  std::optional<std::string> error = shot->error;
  // The results are copied and the lock dropped before stop(), because the handlers take the same
  // mutex and one that runs during the stop must be able to get it.
  lock.unlock();
  stream->stop(nullptr);
  // A picture wins over an error that arrived as well, since the cast had already delivered what
  // was asked for.
  if (picture) return picture;
  return ScreenshotFailure{error ? *error : "the screen cast sent no picture"};
}

}  // namespace corvane::platform::wayland
