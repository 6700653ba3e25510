// JPEG encoding: the decoded picture has the colour that went in, from BGRA
// and from NV12; the file starts after the reserved headroom; quality
// trades size; concurrent callers get the same bytes as a lone one.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstring>
#include <thread>

#include "platform/linux/media/turbo_jpeg_encoder.hpp"
#include "support/x11_capture_support.hpp"

namespace corvane::platform {
namespace {

// An empty rgb marks a failed decode; width and height may still be set then, since the header is
// read first.
struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

Decoded decode(const std::uint8_t* jpeg, std::size_t size) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(h, jpeg, static_cast<unsigned long>(size), &d.width, &d.height, &subsamp, &colorspace) == 0) {
    d.rgb.resize(static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) * 3);
    // The pitch of 0 tells libjpeg-turbo that rows are packed, width * 3 bytes each, which matches
    // the size given to rgb above.
    if (tjDecompress2(h, jpeg, static_cast<unsigned long>(size), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0) != 0) {
      d.rgb.clear();
    }
  }
  tjDestroy(h);
  return d;
}

// Rows are addressed through bytesPerRow, which can exceed the visible width. The NV12 branch
// writes reference BT.709 values directly, so the encoder's input does not depend on the project's
// own RGB conversion.
std::shared_ptr<PixelBuffer> solid(int width, int height, PixelFormat format, testing::Rgb colour) {
  auto buffer = PixelBuffer::allocate(width, height, format);
  if (format == PixelFormat::bgra) {
    const auto& p = buffer->plane(0);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        std::uint8_t* px = p.data + static_cast<std::size_t>(y) * p.bytesPerRow + static_cast<std::size_t>(x) * 4;
        px[0] = static_cast<std::uint8_t>(colour.b);
        px[1] = static_cast<std::uint8_t>(colour.g);
        px[2] = static_cast<std::uint8_t>(colour.r);
        px[3] = 0;  // captured pixels carry no alpha
      }
    }
  } else {
    const auto yuv = testing::bt709VideoRange(colour);
    const auto& luma = buffer->plane(0);
    const auto& chroma = buffer->plane(1);
    for (int y = 0; y < luma.height; ++y) std::memset(luma.data + static_cast<std::size_t>(y) * luma.bytesPerRow, yuv.y, static_cast<std::size_t>(luma.width));
    for (int y = 0; y < chroma.height; ++y) {
      // The chroma plane's width counts U/V pairs, not bytes, hence the factor of two in the
      // offsets.
      for (int x = 0; x < chroma.width; ++x) {
        chroma.data[static_cast<std::size_t>(y) * chroma.bytesPerRow + static_cast<std::size_t>(x) * 2] = static_cast<std::uint8_t>(yuv.u);
        chroma.data[static_cast<std::size_t>(y) * chroma.bytesPerRow + static_cast<std::size_t>(x) * 2 + 1] = static_cast<std::uint8_t>(yuv.v);
      }
    }
  }
  return buffer;
}

TEST(TurboJpegEncoderTest, DecodesToTheColourThatWentInFromEitherFormat) {
  platform::media::TurboJpegEncoder encoder;
  const testing::Rgb colour{200, 40, 90};
  for (PixelFormat format : {PixelFormat::bgra, PixelFormat::nv12}) {
    SCOPED_TRACE(format == PixelFormat::bgra ? "BGRA" : "NV12");
    const auto jpeg = encoder.encode(*solid(96, 64, format, colour), 0.8, 17);
    ASSERT_TRUE(jpeg);
    // This has to be fatal, because the checks below index bytes 17 and 18. Those two, ff d8, are
    // the JPEG start-of-image marker.
    ASSERT_GT(jpeg->size(), 17u + 4);
    EXPECT_EQ((*jpeg)[17], 0xff);
    EXPECT_EQ((*jpeg)[18], 0xd8) << "the file starts right after the headroom";
    const auto decoded = decode(jpeg->data() + 17, jpeg->size() - 17);
    ASSERT_EQ(decoded.width, 96);
    ASSERT_EQ(decoded.height, 64);
    ASSERT_FALSE(decoded.rgb.empty());
    // Row 32, column 48 of the 96x64 picture, at three bytes a pixel, is index 9360. The tolerance
    // of 4 leaves room for lossy compression and colour rounding.
    const std::size_t centre = (32u * 96u + 48u) * 3u;
    EXPECT_NEAR(decoded.rgb[centre], colour.r, 4);
    EXPECT_NEAR(decoded.rgb[centre + 1], colour.g, 4);
    EXPECT_NEAR(decoded.rgb[centre + 2], colour.b, 4);
  }
}

TEST(TurboJpegEncoderTest, QualityTradesSizeAndConcurrentCallersAgree) {
  auto picture = PixelBuffer::allocate(256, 256, PixelFormat::bgra);
  const auto& p = picture->plane(0);
  std::uint32_t seed = 7;
  // The loop fills whole rows, any padding included. Noise compresses poorly, so the quality
  // setting has a large effect on size, and quality 0.2 must come out at less than half of 0.9.
  for (std::size_t i = 0; i < p.bytesPerRow * 256; ++i) {
    seed = seed * 1664525u + 1013904223u;
    p.data[i] = static_cast<std::uint8_t>(seed >> 24);
  }
  platform::media::TurboJpegEncoder encoder;
  const auto low = encoder.encode(*picture, 0.2, 0);
  const auto high = encoder.encode(*picture, 0.9, 0);
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->size() * 2, high->size());
  // Fractions outside the range are clamped to the ends of the 1 to 100 scale: -3 gives 1 and 7
  // gives 100.
  EXPECT_EQ(platform::media::TurboJpegEncoder::turboQuality(-3), 1);
  EXPECT_EQ(platform::media::TurboJpegEncoder::turboQuality(7), 100);

  // The vector gets its full size before the threads start, because each thread writes to its own
  // element by reference and a reallocation would leave those references dangling.
  std::vector<std::optional<base::Bytes>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = encoder.encode(*picture, 0.9, 0); });
  // All threads are joined before any result is read. Comparing optionals also catches a call that
  // returned nothing, since high is known to hold a value.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, high);
}

}  // namespace
}  // namespace corvane::platform
