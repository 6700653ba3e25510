/*
 * Converts pixel images through a single cached libswscale context that both directions share.
 * Each call builds a key from sizes, output layout and direction, and reuses the context when the
 * key matches the last one. Alternating between the two directions therefore rebuilds it every
 * time. Same-size BGRA output bypasses the context and leaves it untouched.
 */
#include "platform/linux/swscale_converter.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

namespace corvane::platform::sys {

SwscaleConverter::~SwscaleConverter() { sws_freeContext(context_); }

bool SwscaleConverter::convert(const std::uint8_t* src, int srcStride, int srcWidth, int srcHeight,
                               ImageLayout layout, int dstWidth, int dstHeight, const ImagePlanes& dst) {
  if (!src || srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0 || !dst.data[0]) return false;

  // Same-size BGRA is a plain copy: no reason to pay for a conversion pass.
  if (layout == ImageLayout::bgra && srcWidth == dstWidth && srcHeight == dstHeight) {
    const std::size_t rowBytes = static_cast<std::size_t>(srcWidth) * 4;
    for (int y = 0; y < srcHeight; ++y) {
      // Rows are copied one at a time because strides may include padding: a row 1920 pixels wide
      // copies 7680 bytes even when the stride is 8192. The offset is widened first so that row
      // times stride does not overflow int.
      std::memcpy(dst.data[0] + static_cast<std::ptrdiff_t>(y) * dst.stride[0],
                  src + static_cast<std::ptrdiff_t>(y) * srcStride, rowBytes);
    }
    return true;
  }

  const AVPixelFormat dstFormat = layout == ImageLayout::nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA;
  if (layout == ImageLayout::nv12 && !dst.data[1]) return false;
  const Geometry geometry{srcWidth, srcHeight, dstWidth, dstHeight, layout, false};
  // If creating a context fails, the pointer stays null while geometry_ keeps its old key, so the
  // null test is what forces a new attempt on the next call.
  if (!context_ || !(geometry == geometry_)) {
    sws_freeContext(context_);
    // Bilinear keeps text legible when downscaling and costs little more than
    // the fast variant; an unscaled conversion ignores the filter anyway.
    context_ = sws_getContext(srcWidth, srcHeight, AV_PIX_FMT_BGR0, dstWidth, dstHeight, dstFormat, SWS_BILINEAR,
                              nullptr, nullptr, nullptr);
    if (!context_) return false;
    geometry_ = geometry;
    if (layout == ImageLayout::nv12) {
      // Screen pixels are full-range sRGB; the encoders announce BT.709 video
      // range, so the matrix and range must match that.
      const int* rgbTable = sws_getCoefficients(SWS_CS_DEFAULT);
      const int* yuvTable = sws_getCoefficients(SWS_CS_ITU709);
      // The 1 and 0 after the tables mark full-range source and video-range output. Brightness 0
      // is neutral, and contrast and saturation are 16.16 fixed point, where 1 << 16 means 1.0.
      sws_setColorspaceDetails(context_, rgbTable, 1, yuvTable, 0, 0, 1 << 16, 1 << 16);
    }
  }
  const std::uint8_t* srcPlanes[4] = {src, nullptr, nullptr, nullptr};
  const int srcStrides[4] = {srcStride, 0, 0, 0};
  std::uint8_t* dstPlanes[4] = {dst.data[0], dst.data[1], nullptr, nullptr};
  const int dstStrides[4] = {dst.stride[0], dst.stride[1], 0, 0};
  // sws_scale returns the number of output rows written, so anything but the full height counts as
  // failure.
  return sws_scale(context_, srcPlanes, srcStrides, 0, srcHeight, dstPlanes, dstStrides) == dstHeight;
}

bool SwscaleConverter::nv12ToBgra(const ImagePlanes& src, int width, int height, std::uint8_t* dst, int dstStride) {
  if (!src.data[0] || !src.data[1] || !dst || width <= 0 || height <= 0) return false;
  // The final true keeps this key distinct from a BGRA conversion of equal size in convert, whose
  // context expects a different source format.
  const Geometry geometry{width, height, width, height, ImageLayout::bgra, true};
  if (!context_ || !(geometry == geometry_)) {
    sws_freeContext(context_);
    context_ = sws_getContext(width, height, AV_PIX_FMT_NV12, width, height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                              nullptr, nullptr);
    if (!context_) return false;
    geometry_ = geometry;
    const int* yuvTable = sws_getCoefficients(SWS_CS_ITU709);
    const int* rgbTable = sws_getCoefficients(SWS_CS_DEFAULT);
    // Tables and ranges are in the reverse order of convert: the source is now video-range BT.709
    // and the output full-range.
    sws_setColorspaceDetails(context_, yuvTable, 0, rgbTable, 1, 0, 1 << 16, 1 << 16);
  }
  const std::uint8_t* srcPlanes[4] = {src.data[0], src.data[1], nullptr, nullptr};
  const int srcStrides[4] = {src.stride[0], src.stride[1], 0, 0};
  std::uint8_t* dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
  const int dstStrides[4] = {dstStride, 0, 0, 0};
  return sws_scale(context_, srcPlanes, srcStrides, 0, height, dstPlanes, dstStrides) == height;
}

}  // namespace corvane::platform::sys
