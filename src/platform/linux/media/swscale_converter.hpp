#pragma once

// Scaling and colour conversion of captured BGRX pixels: to NV12 (BT.709,
// video range, what the H.264/HEVC encoders take) or to BGRA (what the JPEG
// encoder takes), at any output size. Used by the capture thread only.
//
// The RGB to NV12 step is our own (SSE2, and AVX2 where the processor has
// it): libswscale's packed-RGB input path costs about as much per frame as a
// quarter of a 720p x264 encode, which is the whole budget of the pipeline
// around the encoder. Scaling to another size stays with libswscale's
// vector code on the NV12 planes, fed a band of rows at a time as our step
// converts them, so the source is read once and the full-size intermediate
// picture that converting first would write and reread never exists. (An
// own bilinear filter on the BGRX rows, scaling before converting, measured
// slower: it filters four channels at the output size where this filters
// one and a half.)
//
// libswscale also does BGRA scaling (JPEG) and NV12 to BGRA; its contexts
// are rebuilt only when the geometry changes.

#include <cstdint>
#include <vector>

struct SwsContext;

namespace corvane::platform::media {

struct ImagePlanes {
  // Up to two planes: BGRA uses plane 0; NV12 has Y in plane 0 and the
  // interleaved CbCr in plane 1.
  std::uint8_t* data[2] = {nullptr, nullptr};
  int stride[2] = {0, 0};
};

enum class ImageLayout { bgra, nv12 };

// Full-range BGRX (the X server's 32-bit TrueColor pixels) to BT.709
// video-range NV12 at the same size; chroma is the mean of each 2 x 2 block
// (odd edges repeat the last column or row). `vectorised` false forces the
// portable loop (the reference the vector code is tested against).
void convertBgrxToNv12(const std::uint8_t* src, int srcStride, int width, int height, std::uint8_t* y, int yStride,
                       std::uint8_t* uv, int uvStride, bool vectorised = true);

class SwscaleConverter {
 public:
  // `vectorised` false forces the portable loops (tests compare both).
  explicit SwscaleConverter(bool vectorised = true);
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
  SwsContext* context(const Geometry& geometry);

  const bool vectorised_;
  SwsContext* context_ = nullptr;
  Geometry geometry_;
  // One band of converted NV12 rows on its way to libswscale.
  std::vector<std::uint8_t> staging_;
};

}  // namespace corvane::platform::media
