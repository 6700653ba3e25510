#pragma once

// JPEG encoding of captured pictures with libjpeg-turbo's TurboJPEG API.
// BGRA is compressed directly; NV12 (a frame captured for the video encoder)
// is first turned back into BGRA. Thread-safe: each calling thread keeps its
// own compressor and scratch memory, so encoding allocates only the returned
// bytes (exactly headroom + file size).

#include "platform/jpeg_encoder.hpp"

namespace corvane::platform::media {

class TurboJpegEncoder final : public JpegEncoder {
 public:
  std::optional<base::Bytes> encode(const PixelBuffer& picture, double quality, std::size_t headroom) override;

  // The TurboJPEG quality (1..100) used for a 0.0..1.0 quality.
  static int turboQuality(double quality);
};

}  // namespace corvane::platform::media
