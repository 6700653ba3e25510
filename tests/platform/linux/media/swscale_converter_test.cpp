// The RGB to NV12 step: the vector code gives exactly what the portable loop
// gives, odd sizes included; colours land on their BT.709 video-range
// values; grey stays neutral.

#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/media/swscale_converter.hpp"
#include "support/x11_capture_support.hpp"

namespace corvane::platform::media {
namespace {

struct Nv12 {
  std::vector<std::uint8_t> y, uv;
};

Nv12 convert(const std::vector<std::uint8_t>& bgrx, int width, int height, bool vectorised) {
  Nv12 out;
  const int uvStride = (width + 1) / 2 * 2;
  out.y.assign(static_cast<std::size_t>(width) * height, 0);
  out.uv.assign(static_cast<std::size_t>(uvStride) * ((height + 1) / 2), 0);
  convertBgrxToNv12(bgrx.data(), width * 4, width, height, out.y.data(), width, out.uv.data(), uvStride, vectorised);
  return out;
}

TEST(SwscaleConverterTest, VectorCodeMatchesThePortableLoopAtAnySize) {
  std::uint32_t seed = 12345;
  for (auto [width, height] : {std::pair{64, 32}, {37, 23}, {8, 1}, {1, 1}, {130, 7}}) {
    std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(width) * height * 4);
    for (auto& b : bgrx) {
      seed = seed * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(seed >> 24);
    }
    const Nv12 fast = convert(bgrx, width, height, true);
    const Nv12 plain = convert(bgrx, width, height, false);
    EXPECT_EQ(fast.y, plain.y) << width << "x" << height;
    EXPECT_EQ(fast.uv, plain.uv) << width << "x" << height;
  }
}

TEST(SwscaleConverterTest, ColoursLandOnTheirBt709VideoRangeValues) {
  for (std::uint32_t rgb : {0x000000u, 0xffffffu, 0x808080u, 0xff0000u, 0x00ff00u, 0x0000ffu, 0xc8285au}) {
    const auto colour = corvane::testing::rgbOf(rgb);
    std::vector<std::uint8_t> bgrx;
    for (int i = 0; i < 16 * 4; ++i) {
      bgrx.insert(bgrx.end(), {static_cast<std::uint8_t>(colour.b), static_cast<std::uint8_t>(colour.g),
                               static_cast<std::uint8_t>(colour.r), 0});
    }
    const Nv12 out = convert(bgrx, 16, 4, true);
    const auto want = corvane::testing::bt709VideoRange(colour);
    EXPECT_NEAR(out.y[0], want.y, 1) << std::hex << rgb;
    EXPECT_NEAR(out.uv[0], want.u, 1) << std::hex << rgb;
    EXPECT_NEAR(out.uv[1], want.v, 1) << std::hex << rgb;
    if (colour.r == colour.g && colour.g == colour.b) {
      EXPECT_EQ(out.uv[0], 128);
      EXPECT_EQ(out.uv[1], 128);
    }
  }
}

}  // namespace
}  // namespace corvane::platform::media
