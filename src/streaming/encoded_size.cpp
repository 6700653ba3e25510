#include "streaming/encoded_size.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::streaming {

namespace {
// Far beyond any display; keeps a hostile maxWidth or aspect from
// overflowing the integer conversions.
constexpr std::int64_t kLargestSide = 1 << 16;

std::int64_t evenAtLeastTwo(std::int64_t v) { return std::max<std::int64_t>(v - v % 2, 2); }
}  // namespace

EncodedSize encodedSize(std::int64_t maxWidth, std::int64_t pixelWidth, double aspect) {
  const std::int64_t w = std::clamp<std::int64_t>(std::min(pixelWidth, maxWidth), 0, kLargestSide);
  double h = static_cast<double>(w) * aspect;
  if (!std::isfinite(h) || h < 0) h = 0;
  h = std::min(h, static_cast<double>(kLargestSide));
  return {static_cast<int>(evenAtLeastTwo(w)), static_cast<int>(evenAtLeastTwo(static_cast<std::int64_t>(h)))};
}

}  // namespace corvane::streaming
