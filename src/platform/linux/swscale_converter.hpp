#pragma once

// Scaling and colour conversion of captured BGRX pixels with libswscale:
// to NV12 (BT.709, video range, what the H.264/HEVC encoders take) or to
// BGRA (what the JPEG encoder takes), at any output size. The context is
// rebuilt only when the geometry changes. Used by the capture thread only.

#include <cstdint>

struct SwsContext;

namespace corvane::platform::sys {

struct ImagePlanes {
  // Up to two planes: BGRA uses plane 0; NV12 has Y in plane 0 and the
  // interleaved CbCr in plane 1.
  std::uint8_t* data[2] = {nullptr, nullptr};
  int stride[2] = {0, 0};
};

enum class ImageLayout { bgra, nv12 };

class SwscaleConverter {
 public:
  SwscaleConverter() = default;
  ~SwscaleConverter();
  SwscaleConverter(const SwscaleConverter&) = delete;
  SwscaleConverter& operator=(const SwscaleConverter&) = delete;

  // Converts a srcWidth × srcHeight BGRX image (4 bytes a pixel, little
  // endian) into `dst`. Returns false when libswscale refuses the geometry.
  bool convert(const std::uint8_t* src, int srcStride, int srcWidth, int srcHeight, ImageLayout layout,
               int dstWidth, int dstHeight, const ImagePlanes& dst);

  // Converts BT.709 video-range NV12 back to BGRA at the same size (JPEG of
  // a frame captured for the video encoder).
  bool nv12ToBgra(const ImagePlanes& src, int width, int height, std::uint8_t* dst, int dstStride);

 private:
  struct Geometry {
    int srcWidth = 0, srcHeight = 0, dstWidth = 0, dstHeight = 0;
    ImageLayout layout = ImageLayout::bgra;
    bool fromNv12 = false;
    friend bool operator==(const Geometry&, const Geometry&) = default;
  };
  SwsContext* context_ = nullptr;
  Geometry geometry_;
};

}  // namespace corvane::platform::sys
