// Screen streaming, measured on a real X display ($DISPLAY). One executable
// with four modes, driven by bench/stream_bench.sh:
//
//   --animate SECONDS [FILE]     keeps the screen moving: a textured picture
//                                scrolling 4 pixels a frame at 60 Hz and a
//                                bouncing box, drawn by the X server itself
//   --pipeline W FPS SECONDS [F] the real ScreenStreamer (X11 capture, libx264,
//                                packets) with an infinitely fast channel;
//                                prints packets per second, CPU seconds per
//                                frame, capture-to-packet latency p50/p99,
//                                frames dropped, peak RSS as one JSON line
//   --wayland-pipeline W FPS SECONDS
//                                the same with the GNOME Wayland capture
//                                (Mutter screen cast over PipeWire) of the
//                                session on $DBUS_SESSION_BUS_ADDRESS
//   --encoder-only WIDTH FPS N   records N captured frames first, then feeds
//                                them to the same encoder session back to
//                                back: the limit the pipeline can approach
//   (no mode)                    Google Benchmark micro-benchmarks of the
//                                per-frame steps: conversion, NAL rewriting,
//                                JPEG
//
// Everything prints JSON so that the script can compute ratios.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "platform/linux/asio/asio_runtime.hpp"
#include "platform/linux/media/ffmpeg_nal_units.hpp"
#include "platform/linux/media/ffmpeg_video_encoder.hpp"
#include "platform/linux/media/swscale_converter.hpp"
#include "platform/linux/media/turbo_jpeg_encoder.hpp"
#include "platform/linux/x11/xcb_connection.hpp"
#include "platform/linux/wayland/mutter_bus.hpp"
#include "platform/linux/wayland/mutter_display_config.hpp"
#include "platform/linux/wayland/mutter_remote_desktop.hpp"
#include "platform/linux/wayland/wayland_screen_capture.hpp"
#include "platform/linux/x11/xcb_screen_capture.hpp"
#include "streaming/screen_streamer.hpp"

namespace {

using namespace corvane;

// Measures the path from screen to packet by running real capture and encoding against wall-clock
// and process CPU time. One run does one mode: animate draws the moving picture, while pipeline
// runs a ScreenStreamer from the runtime's main queue, with CaptureProbe between it and the
// capture service. Those two share nothing but the display and an optional counter file.
// encoderOnly first collects frames, then encodes them one at a time. Latencies need the frames'
// presentation times to be on the same monotonic clock as this helper. The micro-benchmarks take
// their input from the animation's texture.
double monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Adds user and system time of the whole process, so encoder and runtime threads count too, while
// work done inside the X server or the compositor does not. Callers subtract two readings.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// VmHWM is the high-water mark since the process started, so the figure includes start-up and
// warm-up, not just the measured window. Gives -1 if the line is not found.
long peakRssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Takes the vector by value, so sorting leaves the caller's order alone. The rank is interpolated
// between neighbours: for {10, 20, 30, 40} and p = 0.5 the rank is 1.5 and the result 25; for p =
// 0.99 the rank is 2.97 and the result 39.7. An empty input gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double rank = p * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  const auto hi = static_cast<std::size_t>(std::ceil(rank));
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

// ---------------------------------------------------------------- animate

// One period of a texture that tiles horizontally every 256 pixels: soft
// gradients, a fine grain and dark "text" strokes, so the encoder sees
// something like a scrolled document with pictures.
std::uint32_t texel(int x, int y) {
  // Everything below uses px rather than x, which is what makes column 256 equal to column 0 and
  // lets the scroll wrap without a jump.
  const int px = x & 255;
  std::uint32_t h = static_cast<std::uint32_t>(px * 73856093) ^ static_cast<std::uint32_t>(y * 19349663);
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  // The top four bits of the hash give 0 to 15, so the grain runs from -8 to 7 and can push a
  // channel out of its range near the extremes of the waves, hence the clamp at the end.
  const int grain = static_cast<int>(h >> 28) - 8;
  int r = static_cast<int>(128 + 100 * std::sin(px * 0.0245 + y * 0.011)) + grain;
  int g = static_cast<int>(128 + 100 * std::sin(px * 0.0122 - y * 0.017 + 1.0)) + grain;
  int b = static_cast<int>(128 + 100 * std::cos(y * 0.009 + 2.0)) + grain;
  if ((y % 22) >= 6 && (y % 22) <= 16 && ((px / 7 + y / 22) % 5) != 0 && (h & 7) < 5) r = g = b = 30;
  auto clamp = [](int v) { return static_cast<std::uint32_t>(std::clamp(v, 0, 255)); };
  // Packs the colour as 0x00RRGGBB, which lies in memory as B, G, R, 0 on a little-endian machine:
  // the BGRX layout that the conversion benchmark and the 32-bit image upload work with.
  return (clamp(r) << 16) | (clamp(g) << 8) | clamp(b);
}

// `counterPath` (optional) receives the number of pictures drawn so far, so
// that a benchmark can tell how many new pictures the screen showed.
int animate(double seconds, const char* counterPath) {
  std::string error;
  auto connection = platform::x11::XcbConnection::open({}, &error);
  if (!connection) {
    std::fprintf(stderr, "animate: %s\n", error.c_str());
    return 1;
  }
  xcb_connection_t* c = connection->raw();
  const int width = connection->screen()->width_in_pixels;
  const int height = connection->screen()->height_in_pixels;
  // The extra 256 columns are one texture period. The scroll offset reaches at most 252, so a copy
  // of the full screen width never reads past the pixmap's right edge.
  const int pixmapWidth = width + 256;
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, connection->rootDepth(), pixmap, connection->root(), static_cast<std::uint16_t>(pixmapWidth),
                    static_cast<std::uint16_t>(height));
  const xcb_gcontext_t gc = xcb_generate_id(c);
  std::uint32_t foreground = 0;
  xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &foreground);
  // Upload the texture in strips that fit any request size limit.
  constexpr int kStrip = 16;
  std::vector<std::uint32_t> strip(static_cast<std::size_t>(pixmapWidth) * kStrip);
  for (int y0 = 0; y0 < height; y0 += kStrip) {
    // The last strip may be shorter: a height of 1080 leaves 8 rows after 67 full strips. The byte
    // count passed below follows rows, not the strip's capacity.
    const int rows = std::min(kStrip, height - y0);
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < pixmapWidth; ++x) strip[static_cast<std::size_t>(y) * pixmapWidth + x] = texel(x, y0 + y);
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(pixmapWidth),
                  static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y0), 0, connection->rootDepth(),
                  static_cast<std::uint32_t>(rows) * pixmapWidth * 4, reinterpret_cast<const std::uint8_t*>(strip.data()));
  }
  // The deadline is set after the upload, so building the texture does not shorten the animation.
  const double end = monotonic() + seconds;
  int offset = 0, boxX = 100, boxY = 100, dx = 7, dy = 5;
  std::uint32_t hue = 0;
  long drawn = 0;
  for (double next = monotonic(); monotonic() < end; next += 1.0 / 60) {
    // Steps through 0, 4, ... 252 and back to 0. The mask works as the wrap because the period is
    // a power of two.
    offset = (offset + 4) & 255;
    xcb_copy_area(c, pixmap, connection->root(), gc, static_cast<std::int16_t>(offset), 0, 0, 0,
                  static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
    boxX += dx;
    boxY += dy;
    // The direction turns after the box has passed an edge, so it may stick out by one step for a
    // frame before the next move brings it back.
    if (boxX < 0 || boxX + 300 > width) dx = -dx;
    if (boxY < 0 || boxY + 200 > height) dy = -dy;
    hue += 0x030507;
    foreground = hue & 0xffffff;
    // The graphics context is shared with the copy above. A plain area copy does not use the
    // foreground colour, so changing it affects the box alone.
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &foreground);
    const xcb_rectangle_t box{static_cast<std::int16_t>(boxX), static_cast<std::int16_t>(boxY), 300, 200};
    xcb_poly_fill_rectangle(c, connection->root(), gc, 1, &box);
    // A round trip per frame keeps the server from queueing frames up.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    // The file is rewritten every sixth picture, about ten times a second at full rate, to keep
    // file work small. A reader therefore sees a count that can trail by up to five pictures.
    if (counterPath && ++drawn % 6 == 0) {
      if (std::FILE* counter = std::fopen(counterPath, "w")) {
        std::fprintf(counter, "%ld\n", drawn);
        std::fclose(counter);
      }
    }
    // Sleeps towards a fixed schedule rather than for a fixed time, so drawing time does not add
    // up as drift. After a late frame the wait is negative and the loop catches up without
    // sleeping.
    const double wait = next - monotonic();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    if (connection->hasError()) return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- pipeline

// Wraps the capture service to see what the streamer is given: complete
// frames (for the drop count) and the first one's time (the origin of the
// packets' millisecond timestamps).
class CaptureProbe final : public platform::ScreenCapture {
 public:
  explicit CaptureProbe(std::shared_ptr<platform::ScreenCapture> inner) : inner_(std::move(inner)) {}

  void getShareableContent(std::function<void(platform::ShareableContentResult)> completion) override {
    inner_->getShareableContent(std::move(completion));
  }
  std::vector<platform::CaptureDisplay> screens() override { return inner_->screens(); }
  std::uint32_t mainDisplayID() override { return inner_->mainDisplayID(); }
  std::variant<platform::CaptureStreamPtr, platform::CaptureError> makeStream(
      const platform::CaptureDisplay& display, const platform::CaptureConfiguration& configuration,
      platform::CaptureHandlers handlers, base::QueuePtr screenQueue) override {
    // The streamer's own frame handler is taken out and called from the replacement, while the
    // other handlers pass through untouched. The replacement holds a plain this pointer, so the
    // probe must outlive the streams it makes; pipeline keeps it until after the runtime has
    // stopped.
    auto forward = std::move(handlers.onScreenFrame);
    handlers.onScreenFrame = [this, forward](platform::ScreenFrame frame) {
      if (frame.status == platform::FrameStatus::complete) {
        ++completeFrames;
        // The exchange succeeds only while the value is still -1, so the first complete frame sets
        // the origin and later ones leave it alone.
        double expected = -1;
        firstPts.compare_exchange_strong(expected, frame.presentationTime);
      }
      if (forward) forward(std::move(frame));
    };
    return inner_->makeStream(display, configuration, std::move(handlers), std::move(screenQueue));
  }

  std::atomic<long> completeFrames{0};
  std::atomic<double> firstPts{-1};

 private:
  std::shared_ptr<platform::ScreenCapture> inner_;
};

// A null path, a file that cannot be opened and one without a number all read as 0, so a run
// without an animation counter reports 0 screen pictures per second.
long readCounter(const char* path) {
  if (!path) return 0;
  long value = 0;
  if (std::FILE* f = std::fopen(path, "r")) {
    if (std::fscanf(f, "%ld", &value) != 1) value = 0;
    std::fclose(f);
  }
  return value;
}

// `counterPath`: the animation's picture counter, to report how many new
// pictures the screen showed during the measured window.
int pipeline(std::shared_ptr<platform::ScreenCapture> capture, int width, int fps, double seconds,
             const char* counterPath) {
  constexpr double kWarmUp = 2.0;
  // Declared before the streamer and the services, which refer to it by raw pointer, so that it is
  // destroyed after them.
  platform::asio::AsioRuntime runtime(2);
  auto probe = std::make_shared<CaptureProbe>(std::move(capture));
  streaming::StreamerServices services{&runtime, probe, std::make_shared<platform::media::FfmpegVideoEncoderFactory>(),
                                       std::make_shared<platform::media::TurboJpegEncoder>(),
                                       std::make_shared<streaming::StopJobs>()};
  protocol::StreamSettings settings;
  settings.maxWidth = width;
  settings.fps = fps;
  settings.quality = 0.7;
  // Codec and bitrate match what encoderOnly sets by hand (8000 kbit/s is 8,000,000 bit/s). Change
  // both together, or the two results can no longer be compared.
  settings.codec = protocol::StreamCodec::h264;
  settings.bitrateKbps = 8000;
  auto streamer = streaming::ScreenStreamer::create(settings, services);

  std::mutex mutex;
  bool measuring = false;
  std::vector<double> latencies;
  long packets = 0;
  long keyframes = 0;
  std::string error;
  streaming::StreamCallbacks callbacks;
  callbacks.onPacket = [&](std::uint8_t kind, base::SharedBuffer payload,
                           streaming::ScreenStreamer::PacketCompletion done) {
    // The timestamp is the eight bytes from offset 9, so a payload needs at least 17 bytes before
    // it may be read.
    if (kind == 4 && payload.size() >= 17) {
      const double now = monotonic();
      const double first = probe->firstPts.load();
      // The field counts milliseconds from the first captured frame. With a first frame at 500.000
      // s and a field of 1250, the picture was taken at 501.250 s; a packet seen at 501.262 s then
      // has a latency of 12 ms.
      const double captured = first + static_cast<double>(base::getU64(payload.data() + 9)) / 1000.0;
      std::lock_guard lock(mutex);
      if (measuring) {
        ++packets;
        // Bit 0 of the first payload byte marks a keyframe.
        keyframes += (payload.data()[0] & 1) ? 1 : 0;
        if (first > 0) latencies.push_back((now - captured) * 1000);
      }
    }
    // Called after the lock's scope has ended. Should the completion lead straight to another
    // packet on this thread, onPacket would otherwise try to lock a mutex it already holds.
    if (done) done();
  };
  // Stopping the runtime makes run() return early. The error text is then what tells this end from
  // a normal one, so no result line is printed.
  callbacks.onError = [&](const streaming::StreamError& streamError) {
    error = streamError.noticeText();
    runtime.stop();
  };

  double wallStart = 0, cpuStart = 0;
  long completeStart = 0, drawnStart = 0, drawn = 0;
  const auto main = runtime.mainQueue();
  // These jobs capture locals by reference, which works because this function stays in run() while
  // they execute.
  main->async([&] { streamer->start(std::move(callbacks)); });
  // Measuring starts after two seconds, which keeps start-up cost out of the figures. The starting
  // values are taken under the same lock that onPacket uses, so the packet count and the baselines
  // begin together.
  main->asyncAfter(kWarmUp, [&] {
    std::lock_guard lock(mutex);
    measuring = true;
    wallStart = monotonic();
    cpuStart = cpuSeconds();
    completeStart = probe->completeFrames.load();
    drawnStart = readCounter(counterPath);
  });
  double wall = 0, cpu = 0;
  long complete = 0;
  main->asyncAfter(kWarmUp + seconds, [&] {
    {
      std::lock_guard lock(mutex);
      measuring = false;
      wall = monotonic() - wallStart;
      cpu = cpuSeconds() - cpuStart;
      complete = probe->completeFrames.load() - completeStart;
      drawn = readCounter(counterPath) - drawnStart;
    }
    // The runtime is stopped from the streamer's completion, not right after the request, so that
    // the stop can finish while the queues still run.
    streamer->stopAndWait([&] { runtime.stop(); });
  });
  runtime.run();
  if (!error.empty()) {
    std::fprintf(stderr, "pipeline: %s\n", error.c_str());
    return 1;
  }
  // Dropped frames are the complete frames minus the packets in the window: 600 and 597 give 3. A
  // frame captured just before the window may have its packet inside it, so the difference can
  // fall below zero and is held at 0.
  std::printf(
      "{\"mode\":\"pipeline\",\"width\":%d,\"fps\":%d,\"seconds\":%.3f,\"packets\":%ld,\"keyframes\":%ld,"
      "\"capturedComplete\":%ld,\"dropped\":%ld,\"packetsPerSecond\":%.3f,\"cpuSeconds\":%.4f,"
      "\"cpuPerFrameMs\":%.4f,\"cpuPerSecond\":%.4f,\"latencyP50Ms\":%.3f,\"latencyP99Ms\":%.3f,\"peakRssKiB\":%ld,"
      "\"screenPicturesPerSecond\":%.2f}\n",
      width, fps, wall, packets, keyframes, complete, std::max(0L, complete - packets), packets / wall, cpu,
      packets > 0 ? cpu * 1000 / static_cast<double>(packets) : 0.0, cpu / wall, percentile(latencies, 0.5),
      percentile(latencies, 0.99), peakRssKiB(), drawn / wall);
  return 0;
}

// The GNOME Wayland capture as the helper builds it: the compositor's screen
// cast, with the remote-desktop session asked for a repaint when a cast
// starts without a picture.
int waylandPipeline(int width, int fps, double seconds) {
  // Both steps write to the same string, so the message below tells which of them failed.
  std::string error;
  auto bus = platform::wayland::MutterBus::connect(&error);
  auto displays = bus ? platform::wayland::MutterDisplayConfig::create(bus, &error) : nullptr;
  if (!displays) {
    std::fprintf(stderr, "wayland pipeline: no GNOME session: %s\n", error.c_str());
    return 1;
  }
  auto session = platform::wayland::MutterRemoteDesktop::create(bus, displays);
  auto capture = std::make_shared<platform::wayland::WaylandScreenCapture>(bus, displays);
  // The callback keeps its own copy of the session pointer, so a repaint can be requested for as
  // long as the capture holds the callback.
  capture->setRepaintRequest([session] { session->nudgePointer(); });
  return pipeline(capture, width, fps, seconds, nullptr);
}

// ---------------------------------------------------------------- encoder only

int encoderOnly(int width, int fps, int count) {
  platform::asio::AsioRuntime runtime(2);
  platform::x11::XcbScreenCapture capture;
  const auto displays = capture.screens();
  if (displays.empty()) {
    std::fprintf(stderr, "encoder-only: no display\n");
    return 1;
  }
  const auto& display = displays.front();
  // Never scales up, and rounds both sides down to even numbers, since NV12 stores one chroma
  // sample for two by two pixels. On a 1920x1080 display a width of 1001 becomes 1000, and the
  // height 562.5 becomes 562.
  const int w = std::min<int>(width, static_cast<int>(display.width)) & ~1;
  const int h = static_cast<int>(w * display.height / display.width) & ~1;

  // Record the frames the pipeline would see.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<platform::PixelBufferPtr> frames;
  platform::CaptureConfiguration config;
  config.width = w;
  config.height = h;
  config.pixelFormat = platform::PixelFormat::nv12;
  config.minimumFrameInterval = 1.0 / fps;
  // The recorded frames stay referenced until they are encoded, so the queue has to be deep enough
  // for all of them, with two to spare for capture.
  config.queueDepth = count + 2;
  config.showsCursor = false;
  platform::CaptureHandlers handlers;
  handlers.onScreenFrame = [&](platform::ScreenFrame frame) {
    if (frame.status != platform::FrameStatus::complete || !frame.buffer) return;
    std::lock_guard lock(mutex);
    // Frames beyond count are ignored, which bounds the number of buffers held here.
    if (static_cast<int>(frames.size()) < count) frames.push_back(frame.buffer);
    changed.notify_all();
  };
  auto queue = runtime.makeQueue("bench.capture");
  auto made = capture.makeStream(display, config, std::move(handlers), queue);
  if (!std::holds_alternative<platform::CaptureStreamPtr>(made)) return 1;
  auto stream = std::get<platform::CaptureStreamPtr>(made);
  stream->start([](std::optional<platform::CaptureError>) {});
  {
    std::unique_lock lock(mutex);
    // The wait gives up after 60 seconds, and the run then goes on with the frames it has; the
    // result line prints the actual number.
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return static_cast<int>(frames.size()) >= count; });
  }
  // Waiting for the stop keeps capture work out of the encoder's CPU figures and comes before
  // frames is read without the mutex.
  std::promise<void> stopped;
  stream->stop([&](std::optional<platform::CaptureError>) { stopped.set_value(); });
  stopped.get_future().wait();

  platform::media::FfmpegVideoEncoderFactory factory;
  auto encoder = factory.create(platform::VideoCodec::h264, w, h);
  platform::VideoEncoderProperties properties;
  // At 20 fps or more this is three seconds' worth of frames, 180 at 60 fps. Slower streams use a
  // flat 60, which is six seconds at 10 fps.
  properties.maxKeyFrameInterval = fps >= 20 ? 3 * fps : 60;
  properties.expectedFrameRate = fps;
  properties.averageBitRate = 8'000'000;
  // 8,000,000 bits are 1,000,000 bytes, and three times that gives a limit of 3,000,000 bytes.
  properties.dataRateLimit = {static_cast<std::int64_t>(8'000'000 * 0.125 * 3.0), 1.0};
  encoder->setProperties(properties);
  encoder->prepareToEncodeFrames();
  std::vector<double> perFrame;
  const double cpuStart = cpuSeconds();
  const double wallStart = monotonic();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::promise<void> done;
    const double t0 = monotonic();
    // Timestamps advance at the nominal frame rate although frames are submitted back to back, so
    // the encoder sees the spacing of a live stream. Waiting for the output keeps one frame in
    // flight and makes the elapsed time that frame's own cost; it also keeps the promise alive
    // until the callback has used it.
    encoder->encode(frames[i], 100.0 + static_cast<double>(i) / fps, false, [&](const platform::EncodedOutput&) { done.set_value(); });
    done.get_future().wait();
    perFrame.push_back((monotonic() - t0) * 1000);
  }
  const double wall = monotonic() - wallStart;
  const double cpu = cpuSeconds() - cpuStart;
  const auto n = static_cast<double>(frames.size());
  std::printf(
      "{\"mode\":\"encoder-only\",\"width\":%d,\"height\":%d,\"frames\":%zu,\"framesPerSecond\":%.3f,"
      "\"cpuPerFrameMs\":%.4f,\"encodeP50Ms\":%.3f,\"encodeP99Ms\":%.3f}\n",
      w, h, frames.size(), n / wall, cpu * 1000 / n, percentile(perFrame, 0.5), percentile(perFrame, 0.99));
  return 0;
}

// ---------------------------------------------------------------- micro

std::vector<std::uint8_t> texture(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t c = texel(x, y);
      std::memcpy(&pixels[(static_cast<std::size_t>(y) * width + x) * 4], &c, 4);
    }
  }
  return pixels;
}

void BM_ConvertBgrxToNv12(benchmark::State& state) {
  const int dstWidth = static_cast<int>(state.range(0));
  // The source stays at 1920x1080, so the 1280 case measures scaling to 1280x720 together with
  // conversion, and the 1920 case conversion at equal size.
  const int dstHeight = dstWidth * 9 / 16;
  const auto src = texture(1920, 1080);
  auto dst = platform::PixelBuffer::allocate(dstWidth, dstHeight, platform::PixelFormat::nv12);
  platform::media::SwscaleConverter converter;
  platform::media::ImagePlanes planes;
  // NV12 has two planes, luma and interleaved chroma. The pointers refer into dst, which must stay
  // alive through the loop.
  for (int i = 0; i < 2; ++i) {
    planes.data[i] = dst->plane(i).data;
    planes.stride[i] = static_cast<int>(dst->plane(i).bytesPerRow);
  }
  for (auto _ : state) {
    converter.convert(src.data(), 1920 * 4, 1920, 1080, platform::media::ImageLayout::nv12, dstWidth, dstHeight, planes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertBgrxToNv12)->Arg(1280)->Arg(1920)->Unit(benchmark::kMillisecond);

void BM_ConvertAccessUnit(benchmark::State& state) {
  // A 60 KB access unit of two slices, as sliced threads produce.
  std::vector<std::uint8_t> unit;
  for (int s = 0; s < 2; ++s) {
    // A four-byte start code and the header of a non-IDR slice. The filler runs from 1 to 250 and
    // holds no zero byte, so no start code can appear by accident and the converter finds exactly
    // two units in the 60010 bytes.
    unit.insert(unit.end(), {0, 0, 0, 1, 0x41});
    for (int i = 0; i < 30000; ++i) unit.push_back(static_cast<std::uint8_t>(1 + (i * 7) % 250));
  }
  for (auto _ : state) {
    auto converted = platform::media::convertAccessUnit(unit, platform::media::NalCodec::h264);
    benchmark::DoNotOptimize(converted.sample.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_ConvertAccessUnit);

void BM_JpegEncode(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = width * 9 / 16;
  const auto src = texture(width, height);
  auto picture = platform::PixelBuffer::allocate(width, height, platform::PixelFormat::bgra);
  // Copied in one block, which relies on the picture's rows being width * 4 bytes apart, as they
  // are in src.
  std::memcpy(picture->plane(0).data, src.data(), src.size());
  platform::media::TurboJpegEncoder encoder;
  for (auto _ : state) benchmark::DoNotOptimize(encoder.encode(*picture, 0.7, 5));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JpegEncode)->Arg(1280)->Arg(1920)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A mode with too few arguments matches none of the branches and falls through to Google
  // Benchmark, which reports it as unrecognized and ends the run with status 1.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--animate" && argc > 2) return animate(std::atof(argv[2]), argc > 3 ? argv[3] : nullptr);
  if (mode == "--pipeline" && argc > 4) {
    return pipeline(std::make_shared<platform::x11::XcbScreenCapture>(), std::atoi(argv[2]), std::atoi(argv[3]),
                    std::atof(argv[4]), argc > 5 ? argv[5] : nullptr);
  }
  if (mode == "--wayland-pipeline" && argc > 4) {
    return waylandPipeline(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
  }
  if (mode == "--encoder-only" && argc > 4) return encoderOnly(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
