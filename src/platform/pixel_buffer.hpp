#pragma once

// PixelBuffer: one captured picture, shared by reference between the capture
// back end, the streamer (which keeps the last frame for refinement) and the
// encoders. Immutable once handed out, so any queue may read it.
//
// The pixels live in memory that an owner object keeps alive: a pool slot, a
// shared-memory segment, an FFmpeg frame... Releasing the last reference to the
// PixelBuffer releases the owner, which is how a pool gets its slot back
// without the consumers knowing about the pool.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace corvane::platform {

// The two layouts the streamer asks the capture for. The values are the
// four-character codes the phone-facing design uses ('420v' and 'BGRA').
enum class PixelFormat : std::uint32_t {
  nv12 = 0x34323076,  // '420v': Y plane, then interleaved CbCr at half size; BT.709 video range
  bgra = 0x42475241,  // 'BGRA': one plane, 4 bytes a pixel
};

struct PixelPlane {
  std::uint8_t* data = nullptr;
  std::size_t bytesPerRow = 0;
  int width = 0;   // in samples of this plane (CbCr pairs count once)
  int height = 0;  // rows
};

class PixelBuffer {
 public:
  static constexpr int kMaxPlanes = 2;

  // Wraps planes whose memory `owner` keeps alive.
  PixelBuffer(int width, int height, PixelFormat format, std::array<PixelPlane, kMaxPlanes> planes,
              int planeCount, std::shared_ptr<void> owner)
      : width_(width),
        height_(height),
        format_(format),
        planes_(planes),
        planeCount_(planeCount),
        owner_(std::move(owner)) {}

  // A buffer with its own zeroed memory, rows packed (tests, fakes, fallbacks).
  // Odd sizes are allowed; NV12 chroma is rounded up.
  static std::shared_ptr<PixelBuffer> allocate(int width, int height, PixelFormat format) {
    width = width < 1 ? 1 : width;
    height = height < 1 ? 1 : height;
    std::array<PixelPlane, kMaxPlanes> planes{};
    int count = 1;
    std::size_t total = 0;
    if (format == PixelFormat::bgra) {
      planes[0] = {nullptr, static_cast<std::size_t>(width) * 4, width, height};
      total = planes[0].bytesPerRow * static_cast<std::size_t>(height);
    } else {
      const int chromaWidth = (width + 1) / 2;
      const int chromaHeight = (height + 1) / 2;
      planes[0] = {nullptr, static_cast<std::size_t>(width), width, height};
      planes[1] = {nullptr, static_cast<std::size_t>(chromaWidth) * 2, chromaWidth, chromaHeight};
      count = 2;
      total = planes[0].bytesPerRow * static_cast<std::size_t>(height) +
              planes[1].bytesPerRow * static_cast<std::size_t>(chromaHeight);
    }
    auto memory = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[total]());
    std::uint8_t* cursor = memory.get();
    for (int i = 0; i < count; ++i) {
      planes[static_cast<std::size_t>(i)].data = cursor;
      cursor += planes[static_cast<std::size_t>(i)].bytesPerRow *
                static_cast<std::size_t>(planes[static_cast<std::size_t>(i)].height);
    }
    return std::make_shared<PixelBuffer>(width, height, format, planes, count, std::move(memory));
  }

  int width() const { return width_; }
  int height() const { return height_; }
  PixelFormat format() const { return format_; }
  int planeCount() const { return planeCount_; }
  const PixelPlane& plane(int index) const { return planes_[static_cast<std::size_t>(index)]; }

 private:
  int width_;
  int height_;
  PixelFormat format_;
  std::array<PixelPlane, kMaxPlanes> planes_;
  int planeCount_;
  std::shared_ptr<void> owner_;
};

using PixelBufferPtr = std::shared_ptr<const PixelBuffer>;

}  // namespace corvane::platform
