#pragma once

// JPEG encoding of one captured picture, for JPEG streams and for frames sent
// while no video encoder exists. Real implementation: libjpeg-turbo
// (platform/linux); fake: platform/fake/fake_jpeg_encoder. Called from any
// queue, by several streamers at once: implementations are thread-safe.

#include <cstddef>
#include <optional>

#include "base/bytes.hpp"
#include "platform/pixel_buffer.hpp"

namespace corvane::platform {

class JpegEncoder {
 public:
  virtual ~JpegEncoder() = default;

  // The complete JPEG file of `picture` (BGRA or NV12) at its own size, in
  // sRGB, with `quality` on the 0.0..1.0 scale. The returned bytes start with
  // `headroom` reserved bytes of unspecified value in front of the file, so a
  // packet can be framed in place. Nothing when encoding failed.
  virtual std::optional<base::Bytes> encode(const PixelBuffer& picture, double quality,
                                            std::size_t headroom) = 0;
};

}  // namespace corvane::platform
