// The RGB to NV12 step: the vector code (SSE2, and AVX2 where present)
// gives exactly what the portable loop gives, odd sizes included; colours
// land on their BT.709 video-range values; grey stays neutral. Scaled to
// NV12 band by band, at every ratio the capture meets: the vector code
// equals the portable code, flat colours keep their values, and pictures
// match what converting at full size and then scaling the planes gives.

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "platform/linux/media/swscale_converter.hpp"
#include "support/x11_capture_support.hpp"

namespace corvane::platform::media {
namespace {

// Both planes are stored without row padding, so two results of the same size can be compared
// whole with ==. The uv vector holds interleaved pairs, U at even indices and V at odd ones.
struct Nv12 {
  std::vector<std::uint8_t> y, uv;
};

Nv12 convert(const std::vector<std::uint8_t>& bgrx, int width, int height, bool vectorised) {
  Nv12 out;
  // Chroma has one U/V pair for two columns, and an odd last column still needs its own pair. A
  // width of 37 gives 19 pairs, so 38 bytes a row; plain width would be one byte short. The row
  // count below rounds up the same way, 23 rows giving 12.
  const int uvStride = (width + 1) / 2 * 2;
  out.y.assign(static_cast<std::size_t>(width) * height, 0);
  out.uv.assign(static_cast<std::size_t>(uvStride) * ((height + 1) / 2), 0);
  convertBgrxToNv12(bgrx.data(), width * 4, width, height, out.y.data(), width, out.uv.data(), uvStride, vectorised);
  return out;
}

TEST(SwscaleConverterTest, VectorCodeMatchesThePortableLoopAtAnySize) {
  std::uint32_t seed = 12345;
  // The sizes mix odd widths and heights, single rows with no second row to average chroma from,
  // and widths such as 37 and 130 that leave a remainder after whole 16-pixel steps.
  for (auto [width, height] : {std::pair{64, 32}, {37, 23}, {8, 1}, {1, 1}, {130, 7}, {40, 3}, {1920, 4}}) {
    std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(width) * height * 4);
    for (auto& b : bgrx) {
      // The unsigned product wraps modulo 2^32, which is well defined, and the top byte is taken
      // because the low bits of such a generator repeat quickly. The fixed seed makes a failure
      // repeatable. The fourth byte of each pixel is random too.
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
    // One step of tolerance covers rounding for colours, but would let a faint tint through on
    // greys. Black, white and 0x808080 must therefore give exactly 128 in both chroma samples.
    if (colour.r == colour.g && colour.g == colour.b) {
      EXPECT_EQ(out.uv[0], 128);
      EXPECT_EQ(out.uv[1], 128);
    }
  }
}

struct ScaleCase {
  std::string name;
  int srcWidth, srcHeight, dstWidth, dstHeight;
};

// GoogleTest appends this name to the test's own, so each case name must be unique and use only
// letters, digits and underscores.
std::string caseName(const ::testing::TestParamInfo<ScaleCase>& info) { return info.param.name; }

class SwscaleConverterScaleTest : public ::testing::TestWithParam<ScaleCase> {
 protected:
  // Screen-like content: smooth gradients in every colour and, with
  // `edges`, hard-edged blocks and one-pixel lines.
  static std::vector<std::uint8_t> screen(int width, int height, bool edges) {
    std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        std::uint8_t* p = bgrx.data() + (static_cast<std::size_t>(y) * width + x) * 4;
        // Blocks are 24 by 16 pixels and every third one along a row or column is filled. At x=30,
        // y=40 the sum is 1+2=3, so the pixel lies in a filled block.
        const bool block = edges && ((x / 24) + (y / 16)) % 3 == 0;
        const bool line = edges && (x % 37 == 0 || y % 29 == 0);
        // The gradient reaches exactly 255 in the last column, and the max keeps a one-pixel width
        // from dividing by zero. Blocks replace blue and red while lines replace green, so a pixel
        // in both becomes blue 230, green 20, red 40.
        p[0] = static_cast<std::uint8_t>(block ? 230 : x * 255 / std::max(width - 1, 1));
        p[1] = static_cast<std::uint8_t>(line ? 20 : y * 255 / std::max(height - 1, 1));
        p[2] = static_cast<std::uint8_t>(block ? 40 : (x + y) * 255 / std::max(width + height - 2, 1));
        p[3] = 0xff;
      }
    }
    return bgrx;
  }

  // The converter comes in by reference so that a test can run several pictures through one
  // instance and exercise the state it keeps. A failed conversion is recorded, but the planes are
  // still returned.
  static Nv12 scaled(SwscaleConverter& converter, const std::vector<std::uint8_t>& bgrx, const ScaleCase& c) {
    Nv12 out;
    const int uvStride = (c.dstWidth + 1) / 2 * 2;
    out.y.assign(static_cast<std::size_t>(c.dstWidth) * c.dstHeight, 0);
    out.uv.assign(static_cast<std::size_t>(uvStride) * ((c.dstHeight + 1) / 2), 0);
    ImagePlanes planes;
    planes.data[0] = out.y.data();
    planes.data[1] = out.uv.data();
    planes.stride[0] = c.dstWidth;
    planes.stride[1] = uvStride;
    // EXPECT is used because the fatal ASSERT macros return void and cannot appear in a function
    // that returns a value.
    EXPECT_TRUE(converter.convert(bgrx.data(), c.srcWidth * 4, c.srcWidth, c.srcHeight, ImageLayout::nv12, c.dstWidth,
                                  c.dstHeight, planes));
    return out;
  }

  // The former path: full-size NV12, then libswscale's bilinear scaling of
  // the planes.
  static Nv12 twoStep(const std::vector<std::uint8_t>& bgrx, const ScaleCase& c) {
    const Nv12 full = convert(bgrx, c.srcWidth, c.srcHeight, true);
    // With equal sizes there is nothing to scale, so the one-to-one case is compared with the
    // plain conversion itself.
    if (c.srcWidth == c.dstWidth && c.srcHeight == c.dstHeight) return full;
    Nv12 out;
    const int uvStride = (c.dstWidth + 1) / 2 * 2;
    out.y.assign(static_cast<std::size_t>(c.dstWidth) * c.dstHeight, 0);
    out.uv.assign(static_cast<std::size_t>(uvStride) * ((c.dstHeight + 1) / 2), 0);
    SwsContext* context = sws_getContext(c.srcWidth, c.srcHeight, AV_PIX_FMT_NV12, c.dstWidth, c.dstHeight,
                                         AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
    EXPECT_NE(context, nullptr);
    if (!context) return out;
    const std::uint8_t* srcPlanes[4] = {full.y.data(), full.uv.data(), nullptr, nullptr};
    // These strides must repeat the layout that convert() produced. A source 333 wide has 333 luma
    // bytes and 334 chroma bytes a row; using 333 for both would skew the chroma.
    const int srcStrides[4] = {c.srcWidth, (c.srcWidth + 1) / 2 * 2, 0, 0};
    std::uint8_t* dstPlanes[4] = {out.y.data(), out.uv.data(), nullptr, nullptr};
    const int dstStrides[4] = {c.dstWidth, uvStride, 0, 0};
    sws_scale(context, srcPlanes, srcStrides, 0, c.srcHeight, dstPlanes, dstStrides);
    sws_freeContext(context);
    return out;
  }
};

TEST_P(SwscaleConverterScaleTest, VectorCodeMatchesThePortableCode) {
  const ScaleCase& c = GetParam();
  // In random pixels neighbours have nothing in common, so a small difference in weights or
  // rounding between the two paths is likely to show. The comparison is exact, with no tolerance.
  std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(c.srcWidth) * c.srcHeight * 4);
  std::uint32_t seed = 777;
  for (auto& b : bgrx) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  SwscaleConverter fast(true), plain(false);
  // Twice: the second run reuses the libswscale context and the band.
  for (int run = 0; run < 2; ++run) {
    const Nv12 a = scaled(fast, bgrx, c);
    const Nv12 b = scaled(plain, bgrx, c);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.uv, b.uv);
  }
}

TEST_P(SwscaleConverterScaleTest, FlatColoursKeepTheirValues) {
  const ScaleCase& c = GetParam();
  // One converter serves all the colours, so values left over from the previous picture would show
  // up in the next.
  SwscaleConverter converter;
  for (std::uint32_t rgb : {0x000000u, 0xffffffu, 0x808080u, 0xff0000u, 0xc8285au}) {
    const auto colour = corvane::testing::rgbOf(rgb);
    std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(c.srcWidth) * c.srcHeight * 4);
    for (std::size_t i = 0; i < bgrx.size(); i += 4) {
      bgrx[i] = static_cast<std::uint8_t>(colour.b);
      bgrx[i + 1] = static_cast<std::uint8_t>(colour.g);
      bgrx[i + 2] = static_cast<std::uint8_t>(colour.r);
    }
    // Only the first four pixels are read, as a 2x2 picture. That is enough because the picture is
    // flat, and even the smallest source, 7x5, has 35 pixels. The result holds one U/V pair to
    // compare with.
    const Nv12 unscaled = convert(bgrx, 2, 2, false);
    const Nv12 out = scaled(converter, bgrx, c);
    // The unscaled conversion's values within one step, in every pixel.
    auto near = [](std::uint8_t want) { return [want](std::uint8_t v) { return std::abs(v - want) <= 1; }; };
    EXPECT_TRUE(std::all_of(out.y.begin(), out.y.end(), near(unscaled.y[0]))) << std::hex << rgb;
    bool chroma = true;
    // The uv rows have an even length and no padding, so stepping by two over the whole vector
    // stays aligned on U. A single flag gives one failure per colour instead of one per sample.
    for (std::size_t i = 0; i < out.uv.size(); i += 2) {
      chroma = chroma && near(unscaled.uv[0])(out.uv[i]) && near(unscaled.uv[1])(out.uv[i + 1]);
    }
    EXPECT_TRUE(chroma) << std::hex << rgb;
  }
}

TEST_P(SwscaleConverterScaleTest, MatchesConvertingAtFullSizeThenScalingThePlanes) {
  const ScaleCase& c = GetParam();
  SwscaleConverter converter;
  for (const bool edges : {false, true}) {
    const auto bgrx = screen(c.srcWidth, c.srcHeight, edges);
    const Nv12 ours = scaled(converter, bgrx, c);
    const Nv12 before = twoStep(bgrx, c);
    for (const auto& [plane, mine, theirs] :
         {std::tuple{"luma", &ours.y, &before.y}, std::tuple{"chroma", &ours.uv, &before.uv}}) {
      // Keeping the largest difference makes a failure print how far off the plane is. Both
      // results are allocated from the same target size, so one index fits both vectors.
      int worst = 0;
      for (std::size_t i = 0; i < mine->size(); ++i) {
        worst = std::max(worst, std::abs(int{(*mine)[i]} - int{(*theirs)[i]}));
      }
      EXPECT_LE(worst, 1) << plane << (edges ? " with edges" : "");
    }
  }
}

// Each case runs through all three parameterised tests. 1920x1080 to 1000x562 scales by slightly
// different factors across and down (1.920 and 1.922), WidthOnly leaves the rows alone, and 7x5 to
// 63x41 stretches a chroma plane of only 4x3 pairs.
INSTANTIATE_TEST_SUITE_P(Ratios, SwscaleConverterScaleTest,
                         ::testing::Values(ScaleCase{"OneToOne", 64, 36, 64, 36},
                                           ScaleCase{"From1920To1280", 1920, 1080, 1280, 720},
                                           ScaleCase{"From1920To1000", 1920, 1080, 1000, 562},
                                           ScaleCase{"From1920To320", 1920, 1080, 320, 180},
                                           ScaleCase{"OddSizes", 333, 211, 127, 75},
                                           ScaleCase{"WidthOnly", 640, 360, 480, 360},
                                           ScaleCase{"Upscale", 320, 180, 642, 362},
                                           ScaleCase{"UpscaleOddTiny", 7, 5, 63, 41}),
                         caseName);

}  // namespace
}  // namespace corvane::platform::media
