#include "platform/linux/media/frame_placement.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvane::platform::media {

namespace {

void fillBlack(PixelBuffer& buffer) {
  if (buffer.format() == PixelFormat::nv12) {
    const auto& y = buffer.plane(0);
    const auto& uv = buffer.plane(1);
    std::memset(y.data, 16, y.bytesPerRow * static_cast<std::size_t>(y.height));
    std::memset(uv.data, 128, uv.bytesPerRow * static_cast<std::size_t>(uv.height));
  } else {
    const auto& p = buffer.plane(0);
    for (int row = 0; row < p.height; ++row) {
      auto* px = reinterpret_cast<std::uint32_t*>(p.data + static_cast<std::size_t>(row) * p.bytesPerRow);
      std::fill(px, px + p.width, 0xff000000u);
    }
  }
}

}  // namespace

FramePlacement fitInside(int srcW, int srcH, int dstW, int dstH) {
  FramePlacement full{0, 0, dstW, dstH};
  if (srcW <= 0 || srcH <= 0) return full;
  const double scale = std::min(static_cast<double>(dstW) / srcW, static_cast<double>(dstH) / srcH);
  int w = static_cast<int>(std::lround(srcW * scale)) & ~1;
  int h = static_cast<int>(std::lround(srcH * scale)) & ~1;
  w = std::clamp(w, 2, dstW);
  h = std::clamp(h, 2, dstH);
  if (dstW - w <= 2 && dstH - h <= 2) return full;
  return {((dstW - w) / 2) & ~1, ((dstH - h) / 2) & ~1, w, h};
}

FramePlacement placeInFrame(PixelBuffer& frame, int srcW, int srcH, bool scalesToFit) {
  const FramePlacement place =
      scalesToFit ? fitInside(srcW, srcH, frame.width(), frame.height()) : FramePlacement{0, 0, frame.width(), frame.height()};
  if (place.width != frame.width() || place.height != frame.height()) fillBlack(frame);
  return place;
}

ImagePlanes planesAt(const PixelBuffer& frame, const FramePlacement& place) {
  ImagePlanes planes;
  const auto& p0 = frame.plane(0);
  planes.stride[0] = static_cast<int>(p0.bytesPerRow);
  if (frame.format() == PixelFormat::nv12) {
    const auto& p1 = frame.plane(1);
    planes.data[0] = p0.data + static_cast<std::size_t>(place.y) * p0.bytesPerRow + place.x;
    planes.data[1] = p1.data + static_cast<std::size_t>(place.y / 2) * p1.bytesPerRow + place.x;
    planes.stride[1] = static_cast<int>(p1.bytesPerRow);
  } else {
    planes.data[0] = p0.data + static_cast<std::size_t>(place.y) * p0.bytesPerRow + static_cast<std::size_t>(place.x) * 4;
  }
  return planes;
}

}  // namespace corvane::platform::media
