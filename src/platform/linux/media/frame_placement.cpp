/*
 * Checks a capture request, then works out where a picture sits in the output frame and where
 * writing to it starts. placeInFrame comes before the picture is written, since its black fill
 * wipes the whole frame; the rectangle it returns goes to planesAt, which turns it into plane
 * pointers and strides. Nothing is kept between calls.
 */
#include "platform/linux/media/frame_placement.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace corvane::platform::media {

namespace {

void fillBlack(PixelBuffer& buffer) {
  if (buffer.format() == PixelFormat::nv12) {
    const auto& y = buffer.plane(0);
    const auto& uv = buffer.plane(1);
    // Video-range black is luma 16 with neutral chroma 128; zero chroma would show as green. Row
    // padding is filled too.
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

CaptureError failure(std::string description) { return CaptureError{CaptureError::Kind::failed, std::move(description)}; }

}  // namespace

std::optional<CaptureError> configurationProblem(const CaptureConfiguration& c, double displayWidth,
                                                 double displayHeight) {
  if (c.width < 1 || c.height < 1 || c.width > kMaxFrameDimension || c.height > kMaxFrameDimension) {
    return failure("the frame size " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                   " is not supported");
  }
  if (c.queueDepth < 1) return failure("the queue depth must be at least 1");
  if (c.sourceRect) {
    const Rect& r = *c.sourceRect;
    // The finite checks are needed because comparisons with NaN are false and would let it
    // through. A rectangle that only partly overlaps the display is accepted.
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height) ||
        r.isEmpty() || r.maxX() <= 0 || r.maxY() <= 0 || r.x >= displayWidth || r.y >= displayHeight) {
      return failure("the source rectangle lies outside the display");
    }
  }
  return std::nullopt;
}

FramePlacement fitInside(int srcW, int srcH, int dstW, int dstH) {
  FramePlacement full{0, 0, dstW, dstH};
  if (srcW <= 0 || srcH <= 0) return full;
  // The smaller ratio makes both sides fit: 1920x1200 into 1280x720 takes min(0.667, 0.6) = 0.6,
  // giving 1152x720 at x = 64, y = 0.
  const double scale = std::min(static_cast<double>(dstW) / srcW, static_cast<double>(dstH) / srcH);
  int w = static_cast<int>(std::lround(srcW * scale)) & ~1;
  int h = static_cast<int>(std::lround(srcH * scale)) & ~1;
  w = std::clamp(w, 2, dstW);
  h = std::clamp(h, 2, dstH);
  // 1920x1078 in 1920x1080 leaves two rows over, so it fills the frame and needs no border.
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
    // Rows are halved but x is not: a U,V pair takes two bytes and spans two pixels, so x = 64
    // skips 32 pairs, or 64 bytes. An odd x would start on a V byte.
    planes.data[1] = p1.data + static_cast<std::size_t>(place.y / 2) * p1.bytesPerRow + place.x;
    planes.stride[1] = static_cast<int>(p1.bytesPerRow);
  } else {
    planes.data[0] = p0.data + static_cast<std::size_t>(place.y) * p0.bytesPerRow + static_cast<std::size_t>(place.x) * 4;
  }
  return planes;
}

}  // namespace corvane::platform::media
