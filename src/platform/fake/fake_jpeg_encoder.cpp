/*
 * Builds a 9-byte file from a picture's size and quality, never its pixels, so a test can compare
 * encode()'s output with fileFor().
 */
#include "platform/fake/fake_jpeg_encoder.hpp"

#include <cmath>

namespace corvane::platform::fake {

std::vector<FakeJpegEncoder::Call> FakeJpegEncoder::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

base::Bytes FakeJpegEncoder::fileFor(int width, int height, double quality) {
  // Rounded, not truncated: 0.29 * 100 falls just below 29 in floating point.
  base::Bytes file{0xFF, 0xD8, 0, 0, 0, 0, static_cast<std::uint8_t>(std::lround(quality * 100)), 0xFF, 0xD9};
  base::putU16(file.data() + 2, static_cast<std::uint16_t>(width));
  base::putU16(file.data() + 4, static_cast<std::uint16_t>(height));
  return file;
}

std::optional<base::Bytes> FakeJpegEncoder::encode(const PixelBuffer& picture, double quality, std::size_t headroom) {
  {
    // Recorded before `fail` is checked, so refused calls count too.
    std::lock_guard lock(mutex_);
    calls_.push_back({picture.width(), picture.height(), picture.format(), quality});
  }
  if (fail) return std::nullopt;
  // The headroom bytes are zero and come before the file.
  base::Bytes out(headroom);
  const auto file = fileFor(picture.width(), picture.height(), quality);
  out.insert(out.end(), file.begin(), file.end());
  return out;
}

}  // namespace corvane::platform::fake
