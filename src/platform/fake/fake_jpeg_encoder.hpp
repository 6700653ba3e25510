#pragma once

// JPEG encoding for tests: records every call and returns a tiny stand-in
// "JPEG" (SOI, the picture's size and the quality in percent, EOI) behind
// the requested headroom, or nothing when `fail` is set.

#include <mutex>
#include <vector>

#include "platform/jpeg_encoder.hpp"

namespace corvane::platform::fake {

class FakeJpegEncoder final : public JpegEncoder {
 public:
  struct Call {
    int width = 0;
    int height = 0;
    PixelFormat format = PixelFormat::bgra;
    double quality = 0;
  };

  bool fail = false;

  std::vector<Call> calls() const;

  // The bytes encode() returns for a picture (after the headroom).
  static base::Bytes fileFor(int width, int height, double quality);

  std::optional<base::Bytes> encode(const PixelBuffer& picture, double quality, std::size_t headroom) override;

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace corvane::platform::fake
