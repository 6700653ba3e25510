#pragma once

// Shared pieces of the X11 capture tests: a frame sink that records what a
// capture stream delivers and lets the test wait for a condition, pixel
// readers for BGRA and NV12 buffers, and the BT.709 video-range colour a
// capture of an sRGB colour must produce.

#include <optional>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/screen_capture.hpp"

namespace corvane::testing {

struct Rgb {
  int r = 0, g = 0, b = 0;
};
struct Yuv {
  int y = 0, u = 0, v = 0;
};

inline Rgb rgbOf(std::uint32_t rgb) {
  return {static_cast<int>((rgb >> 16) & 0xff), static_cast<int>((rgb >> 8) & 0xff), static_cast<int>(rgb & 0xff)};
}

inline Rgb bgraAt(const platform::PixelBuffer& buffer, int x, int y) {
  const auto& p = buffer.plane(0);
  const std::uint8_t* px = p.data + static_cast<std::size_t>(y) * p.bytesPerRow + static_cast<std::size_t>(x) * 4;
  return {px[2], px[1], px[0]};
}

inline Yuv nv12At(const platform::PixelBuffer& buffer, int x, int y) {
  const auto& luma = buffer.plane(0);
  const auto& chroma = buffer.plane(1);
  const std::uint8_t* c = chroma.data + static_cast<std::size_t>(y / 2) * chroma.bytesPerRow +
                          static_cast<std::size_t>(x / 2) * 2;
  return {luma.data[static_cast<std::size_t>(y) * luma.bytesPerRow + static_cast<std::size_t>(x)], c[0], c[1]};
}

// Full-range sRGB to BT.709 video-range YCbCr.
inline Yuv bt709VideoRange(Rgb c) {
  const double kr = 0.2126, kb = 0.0722;
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double y = kr * r + (1 - kr - kb) * g + kb * b;
  return {static_cast<int>(16 + 219 * y + 0.5), static_cast<int>(128 + 224 * (b - y) / (2 * (1 - kb)) + 0.5),
          static_cast<int>(128 + 224 * (r - y) / (2 * (1 - kr)) + 0.5)};
}

// Records deliveries of one capture stream. Keeps the last complete buffer;
// with `hold` set it keeps every complete buffer (the consumer "holds" them).
class FrameSink {
 public:
  struct Record {
    platform::FrameStatus status;
    int width = 0;
    int height = 0;
    platform::PixelFormat format = platform::PixelFormat::bgra;
    double presentationTime = 0;
    std::uint64_t generation = 0;
    std::optional<platform::Rect> sourceRect;
  };

  std::function<void(platform::ScreenFrame)> handler() {
    return [this](platform::ScreenFrame frame) { add(std::move(frame)); };
  }

  void add(platform::ScreenFrame frame) {
    std::lock_guard lock(mutex_);
    Record r;
    r.status = frame.status;
    r.presentationTime = frame.presentationTime;
    r.generation = frame.configurationGeneration;
    r.sourceRect = frame.sourceRect;
    if (frame.buffer) {
      r.width = frame.buffer->width();
      r.height = frame.buffer->height();
      r.format = frame.buffer->format();
    }
    records_.push_back(r);
    if (frame.status == platform::FrameStatus::complete && frame.buffer) {
      last_ = frame.buffer;
      if (hold_) held_.push_back(frame.buffer);
    }
    changed_.notify_all();
  }

  // Waits (real time: a real X server is on the other side) until `done`
  // holds for the records; false on timeout.
  bool waitFor(const std::function<bool(const std::vector<Record>&)>& done, double seconds = 5) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done(records_); });
  }

  // Waits for `n` more complete frames than there are now.
  bool waitForComplete(int n, double seconds = 5) {
    const int base = completeCount();
    return waitFor([&](const auto&) { return countLocked(platform::FrameStatus::complete) >= base + n; }, seconds);
  }

  int completeCount() {
    std::lock_guard lock(mutex_);
    return countLocked(platform::FrameStatus::complete);
  }
  int deliveries() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(records_.size());
  }
  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  platform::PixelBufferPtr last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  void setHold(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
    if (!hold) held_.clear();
  }
  void releaseLast() {
    std::lock_guard lock(mutex_);
    last_.reset();
  }

 private:
  int countLocked(platform::FrameStatus status) const {
    int n = 0;
    for (const auto& r : records_) n += r.status == status ? 1 : 0;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Record> records_;
  platform::PixelBufferPtr last_;
  bool hold_ = false;
  std::vector<platform::PixelBufferPtr> held_;
};

}  // namespace corvane::testing
