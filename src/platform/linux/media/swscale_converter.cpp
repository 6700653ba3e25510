/*
 * Turns captured 4-byte pixels into NV12 or BGRA pictures, and NV12 back into BGRA, scaling where
 * sizes differ. convertBgrxToNv12 walks the picture in row pairs and runs each pair through the
 * widest kernel available, then narrower ones, each starting at the column where the last one
 * stopped. The kernels share the same integer arithmetic, so a pixel gets the same value whichever
 * one handles it. SwscaleConverter keeps one libswscale context and one staging buffer between
 * calls, so two threads must not use an instance at once.
 */
#include "platform/linux/media/swscale_converter.hpp"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <mutex>

namespace corvane::platform::media {

namespace {

// BT.709 with video range from full-range RGB, in 1/32768 units:
// Y = 16 + 0.1826 R + 0.6142 G + 0.0620 B, Cb = 128 − 0.1006 R − 0.3386 G +
// 0.4392 B, Cr = 128 + 0.4392 R − 0.3989 G − 0.0403 B. Chroma coefficients
// sum to zero, so grey stays exactly neutral.
constexpr int kYR = 5983, kYG = 20127, kYB = 2032;
// All nine weights, luma included, must fit a signed 16-bit lane for the vector multiply-add. The
// largest is kYG at 20127, so one more bit of scale would overflow it.
constexpr int kUR = -3298, kUG = -11094, kUB = 14392;
constexpr int kVR = 14392, kVG = -13072, kVB = -1320;
// The 1 << 14 is half a unit, so the later shift by 15 rounds to nearest. White gives 28142 * 255
// + 540672 = 7716882, and >> 15 makes that 235; black gives 540672 >> 15 = 16.
constexpr int kYOffset = (16 << 15) + (1 << 14);
// Chroma works on the sum of four pixels: two more bits of scale.
constexpr int kCOffset = (128 << 17) + (1 << 16);

// Source rows converted and scaled at a time (even: chroma rows are pairs).
constexpr int kBandRows = 32;

inline std::uint8_t clampByte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Converts columns [from, width) of one row pair; `b` may equal `a` (odd
// last row).
void convertRowPairScalar(const std::uint8_t* a, const std::uint8_t* b, int from, int width, std::uint8_t* ya,
                          std::uint8_t* yb, std::uint8_t* uv) {
  // `from` must be even, or the CbCr pairs would land on the wrong bytes. With an odd width x1
  // equals x in the last step, which still stores two chroma bytes: width 5 ends with uv[4] and
  // uv[5], so a chroma row needs the width rounded up to even.
  for (int x = from; x < width; x += 2) {
    const int x1 = std::min(x + 1, width - 1);
    int sumB = 0, sumG = 0, sumR = 0;
    for (const std::uint8_t* row : {a, b}) {
      for (int px : {x, x1}) {
        const std::uint8_t* p = row + static_cast<std::ptrdiff_t>(px) * 4;
        sumB += p[0];
        sumG += p[1];
        sumR += p[2];
      }
    }
    for (int px : {x, x1}) {
      const std::uint8_t* pa = a + static_cast<std::ptrdiff_t>(px) * 4;
      ya[px] = clampByte((kYR * pa[2] + kYG * pa[1] + kYB * pa[0] + kYOffset) >> 15);
      if (yb) {
        const std::uint8_t* pb = b + static_cast<std::ptrdiff_t>(px) * 4;
        yb[px] = clampByte((kYR * pb[2] + kYG * pb[1] + kYB * pb[0] + kYOffset) >> 15);
      }
    }
    // Shifting by 17 instead of 15 also divides the four-pixel sum by four. A pure blue block has
    // sumB = 1020: 14392 * 1020 + 16842752 = 31522592, and >> 17 gives a Cb of 240.
    uv[x] = clampByte((kUR * sumR + kUG * sumG + kUB * sumB + kCOffset) >> 17);
    uv[x + 1] = clampByte((kVR * sumR + kVG * sumG + kVB * sumB + kCOffset) >> 17);
  }
}

#if defined(__SSE2__)

// [a0, a1, a2, a3] → [a0 + a1, a2 + a3, …] in the two low lanes.
inline __m128i pairSums(__m128i m) {
  // The shift lines a1 up with a0 and a3 with a2, giving [a0 + a1, a1, a2 + a3, a3]; the shuffle
  // then moves lane 2 next to lane 0. The upper two lanes are leftovers that callers drop with
  // unpacklo_epi64.
  const __m128i s = _mm_add_epi32(m, _mm_srli_epi64(m, 32));
  return _mm_shuffle_epi32(s, _MM_SHUFFLE(3, 1, 2, 0));
}

// Luma (scaled by 2^15, without offset) of the 4 BGRX pixels in `px`.
inline __m128i luma4(__m128i px, __m128i coefficients) {
  // Unpacking against zero widens bytes to 16 bits. The multiply-add gives B * kYB + G * kYG and R
  // * kYR + X * 0 per pixel, and pairSums joins the two; the zero weight keeps the fourth byte
  // out.
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), coefficients);
  const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), coefficients);
  return _mm_unpacklo_epi64(pairSums(lo), pairSums(hi));
}

// Returns eight luma bytes in the low half of the register. Both packs saturate, which matches
// clampByte; the upper half repeats the same bytes.
inline __m128i luma8(__m128i p0, __m128i p1, __m128i coefficients, __m128i offset) {
  const __m128i y03 = _mm_srai_epi32(_mm_add_epi32(luma4(p0, coefficients), offset), 15);
  const __m128i y47 = _mm_srai_epi32(_mm_add_epi32(luma4(p1, coefficients), offset), 15);
  const __m128i y16 = _mm_packs_epi32(y03, y47);
  return _mm_packus_epi16(y16, y16);
}

// Eight pixels of two rows at a time; returns the first column left over.
int convertRowPairSse2(const std::uint8_t* a, const std::uint8_t* b, int width, std::uint8_t* ya, std::uint8_t* yb,
                       std::uint8_t* uv) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i yCoefficients = _mm_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
  const __m128i uCoefficients = _mm_setr_epi16(kUB, kUG, kUR, 0, kUB, kUG, kUR, 0);
  const __m128i vCoefficients = _mm_setr_epi16(kVB, kVG, kVR, 0, kVB, kVG, kVR, 0);
  const __m128i yOffset = _mm_set1_epi32(kYOffset);
  const __m128i cOffset = _mm_set1_epi32(kCOffset);
  int x = 0;
  // A step needs eight whole pixels, so nothing past `width` is read or written. The loads accept
  // unaligned rows.
  for (; x + 8 <= width; x += 8) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + static_cast<std::ptrdiff_t>(x) * 4));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + static_cast<std::ptrdiff_t>(x) * 4 + 16));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + static_cast<std::ptrdiff_t>(x) * 4));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + static_cast<std::ptrdiff_t>(x) * 4 + 16));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(ya + x), luma8(a0, a1, yCoefficients, yOffset));
    if (yb) _mm_storel_epi64(reinterpret_cast<__m128i*>(yb + x), luma8(b0, b1, yCoefficients, yOffset));

    // Column sums of the two rows, then the 2 x 2 block sums: each block's
    // B, G, R, X in four 16-bit lanes.
    const __m128i s01 = _mm_add_epi16(_mm_unpacklo_epi8(a0, zero), _mm_unpacklo_epi8(b0, zero));
    // Two bytes add up to at most 510 and a whole block to at most 1020, so the 16-bit lanes
    // cannot overflow and stay positive for the signed multiply-add.
    const __m128i s23 = _mm_add_epi16(_mm_unpackhi_epi8(a0, zero), _mm_unpackhi_epi8(b0, zero));
    const __m128i s45 = _mm_add_epi16(_mm_unpacklo_epi8(a1, zero), _mm_unpacklo_epi8(b1, zero));
    const __m128i s67 = _mm_add_epi16(_mm_unpackhi_epi8(a1, zero), _mm_unpackhi_epi8(b1, zero));
    // Shifting by 8 bytes brings the right-hand pixel over the left-hand one, so the low half of
    // each sum is a finished block.
    const __m128i blocks01 =
        _mm_unpacklo_epi64(_mm_add_epi16(s01, _mm_srli_si128(s01, 8)), _mm_add_epi16(s23, _mm_srli_si128(s23, 8)));
    const __m128i blocks23 =
        _mm_unpacklo_epi64(_mm_add_epi16(s45, _mm_srli_si128(s45, 8)), _mm_add_epi16(s67, _mm_srli_si128(s67, 8)));
    const __m128i u = _mm_unpacklo_epi64(pairSums(_mm_madd_epi16(blocks01, uCoefficients)),
                                         pairSums(_mm_madd_epi16(blocks23, uCoefficients)));
    const __m128i v = _mm_unpacklo_epi64(pairSums(_mm_madd_epi16(blocks01, vCoefficients)),
                                         pairSums(_mm_madd_epi16(blocks23, vCoefficients)));
    // Interleaving gives u0 v0 u1 v1, the byte order of an NV12 chroma row. Four blocks make eight
    // bytes, as many as the columns they cover, so the store goes to uv + x just like luma.
    const __m128i uv03 = _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi32(u, v), cOffset), 17);
    const __m128i uv47 = _mm_srai_epi32(_mm_add_epi32(_mm_unpackhi_epi32(u, v), cOffset), 17);
    const __m128i uv16 = _mm_packs_epi32(uv03, uv47);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(uv + x), _mm_packus_epi16(uv16, uv16));
  }
  return x;
}

#endif


#if defined(__x86_64__) || defined(__i386__)
// The target attribute lets these functions use AVX2 while the rest of the file is built for a
// plainer processor. They may run only after hasAvx2() has returned true, or the process stops on
// an illegal instruction.
#define CORVANE_HAVE_AVX2_KERNEL 1

// The SSE2 step on 256-bit registers: sixteen pixels of two rows at a time.
// AVX2 works within 128-bit lanes, so each lane does what the SSE2 code does
// for its pixels, and the results are put back in pixel order at the end.
__attribute__((target("avx2"))) inline __m256i pairSums256(__m256i m) {
  const __m256i s = _mm256_add_epi32(m, _mm256_srli_epi64(m, 32));
  return _mm256_shuffle_epi32(s, _MM_SHUFFLE(3, 1, 2, 0));
}

__attribute__((target("avx2"))) inline __m256i luma4x2(__m256i px, __m256i coefficients) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), coefficients);
  const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), coefficients);
  return _mm256_unpacklo_epi64(pairSums256(lo), pairSums256(hi));
}

// Dwords [a0 b0 a0 b0 | a1 b1 a1 b1] (lane-wise results for pixels 0-3, 8-11
// | 4-7, 12-15) back into pixel order a0 a1 b0 b1 in the low 128 bits.
__attribute__((target("avx2"))) inline __m128i inPixelOrder(__m256i v) {
  // Picking dwords 0, 4, 1, 5 brings a0 and a1 together, then b0 and b1. Without it the low half
  // would hold pixels 0-3 and 8-11.
  return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

__attribute__((target("avx2"))) inline __m128i luma16(__m256i p0, __m256i p1, __m256i coefficients,
                                                      __m256i offset) {
  const __m256i y0 = _mm256_srai_epi32(_mm256_add_epi32(luma4x2(p0, coefficients), offset), 15);
  const __m256i y1 = _mm256_srai_epi32(_mm256_add_epi32(luma4x2(p1, coefficients), offset), 15);
  const __m256i y16 = _mm256_packs_epi32(y0, y1);
  return inPixelOrder(_mm256_packus_epi16(y16, y16));
}

// Returns the first column left over.
__attribute__((target("avx2"))) int convertRowPairAvx2(const std::uint8_t* a, const std::uint8_t* b, int width,
                                                       std::uint8_t* ya, std::uint8_t* yb, std::uint8_t* uv) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i yCoefficients = _mm256_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG,
                                                  kYR, 0);
  const __m256i uCoefficients = _mm256_setr_epi16(kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG,
                                                  kUR, 0);
  const __m256i vCoefficients = _mm256_setr_epi16(kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG,
                                                  kVR, 0);
  const __m256i yOffset = _mm256_set1_epi32(kYOffset);
  const __m256i cOffset = _mm256_set1_epi32(kCOffset);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const auto* pa = reinterpret_cast<const __m256i*>(a + static_cast<std::ptrdiff_t>(x) * 4);
    const auto* pb = reinterpret_cast<const __m256i*>(b + static_cast<std::ptrdiff_t>(x) * 4);
    const __m256i a0 = _mm256_loadu_si256(pa);
    const __m256i a1 = _mm256_loadu_si256(pa + 1);
    const __m256i b0 = _mm256_loadu_si256(pb);
    const __m256i b1 = _mm256_loadu_si256(pb + 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ya + x), luma16(a0, a1, yCoefficients, yOffset));
    if (yb) _mm_storeu_si128(reinterpret_cast<__m128i*>(yb + x), luma16(b0, b1, yCoefficients, yOffset));

    // By lanes, s01 holds pixels 0, 1 | 4, 5 and s23 holds 2, 3 | 6, 7. The block sums therefore
    // come out as blocks 0, 1 | 2, 3 and, from a1 and b1, 4, 5 | 6, 7.
    const __m256i s01 = _mm256_add_epi16(_mm256_unpacklo_epi8(a0, zero), _mm256_unpacklo_epi8(b0, zero));
    const __m256i s23 = _mm256_add_epi16(_mm256_unpackhi_epi8(a0, zero), _mm256_unpackhi_epi8(b0, zero));
    const __m256i s45 = _mm256_add_epi16(_mm256_unpacklo_epi8(a1, zero), _mm256_unpacklo_epi8(b1, zero));
    const __m256i s67 = _mm256_add_epi16(_mm256_unpackhi_epi8(a1, zero), _mm256_unpackhi_epi8(b1, zero));
    const __m256i blocks01 = _mm256_unpacklo_epi64(_mm256_add_epi16(s01, _mm256_srli_si256(s01, 8)),
                                                   _mm256_add_epi16(s23, _mm256_srli_si256(s23, 8)));
    const __m256i blocks23 = _mm256_unpacklo_epi64(_mm256_add_epi16(s45, _mm256_srli_si256(s45, 8)),
                                                   _mm256_add_epi16(s67, _mm256_srli_si256(s67, 8)));
    const __m256i u = _mm256_unpacklo_epi64(pairSums256(_mm256_madd_epi16(blocks01, uCoefficients)),
                                            pairSums256(_mm256_madd_epi16(blocks23, uCoefficients)));
    const __m256i v = _mm256_unpacklo_epi64(pairSums256(_mm256_madd_epi16(blocks01, vCoefficients)),
                                            pairSums256(_mm256_madd_epi16(blocks23, vCoefficients)));
    // u and v hold blocks 0, 1, 4, 5 | 2, 3, 6, 7, so this interleave puts blocks 0 to 3 in uv03
    // and 4 to 7 in uv47. The pack mixes the lanes once more, into the pattern inPixelOrder
    // undoes.
    const __m256i uv03 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_unpacklo_epi32(u, v), cOffset), 17);
    const __m256i uv47 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_unpackhi_epi32(u, v), cOffset), 17);
    const __m256i uv16 = _mm256_packs_epi32(uv03, uv47);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), inPixelOrder(_mm256_packus_epi16(uv16, uv16)));
  }
  return x;
}

bool hasAvx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

}  // namespace

// With AVX2 a 30-pixel row is split into columns 0-15 there, 16-23 in SSE2 and 24-29 in the scalar
// loop. `uv` needs height / 2 rows, rounded up. A width or height of zero writes nothing.
void convertBgrxToNv12(const std::uint8_t* src, int srcStride, int width, int height, std::uint8_t* y, int yStride,
                       std::uint8_t* uv, int uvStride, bool vectorised) {
  for (int row = 0; row < height; row += 2) {
    const std::uint8_t* a = src + static_cast<std::ptrdiff_t>(row) * srcStride;
    // For height 5, row 4 has no partner: it makes chroma row 2 by itself, and the null `yb`
    // prevents a sixth luma row.
    const bool pair = row + 1 < height;
    const std::uint8_t* b = pair ? a + srcStride : a;
    std::uint8_t* ya = y + static_cast<std::ptrdiff_t>(row) * yStride;
    std::uint8_t* yb = pair ? ya + yStride : nullptr;
    std::uint8_t* uvRow = uv + static_cast<std::ptrdiff_t>(row / 2) * uvStride;
    int from = 0;
#if defined(CORVANE_HAVE_AVX2_KERNEL)
    if (vectorised && hasAvx2()) from = convertRowPairAvx2(a, b, width, ya, yb, uvRow);
#endif
#if defined(__SSE2__)
    if (vectorised) {
      // This kernel counts from its own column 0, so the pointers move on by `from` and its result
      // is added. Chroma moves by the same number of bytes, as two columns share two bytes.
      from += convertRowPairSse2(a + static_cast<std::ptrdiff_t>(from) * 4, b + static_cast<std::ptrdiff_t>(from) * 4,
                                 width - from, ya + from, yb ? yb + from : nullptr, uvRow + from);
    }
#else
    (void)vectorised;
#endif
    convertRowPairScalar(a, b, from, width, ya, yb, uvRow);
  }
}


SwscaleConverter::SwscaleConverter(bool vectorised) : vectorised_(vectorised) {}

SwscaleConverter::~SwscaleConverter() { sws_freeContext(context_); }

// The returned pointer belongs to the converter and lasts until a call with another geometry, so
// callers fetch it for each picture instead of keeping it.
SwsContext* SwscaleConverter::context(const Geometry& geometry) {
  if (context_ && geometry == geometry_) return context_;
  // The helper writes no log; libswscale would report through av_log.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  sws_freeContext(context_);
  context_ = nullptr;
  AVPixelFormat from = AV_PIX_FMT_BGR0;
  AVPixelFormat to = AV_PIX_FMT_BGRA;
  if (geometry.fromNv12) {
    from = AV_PIX_FMT_NV12;
  } else if (geometry.layout == ImageLayout::nv12) {
    // convert has already done the colour step when libswscale sees these rows, so both ends are
    // NV12 and only the size changes.
    from = to = AV_PIX_FMT_NV12;
  }
  // Bilinear keeps text legible when downscaling (its filter widens with the
  // scale factor) and costs little more than the fast variant.
  context_ = sws_getContext(geometry.srcWidth, geometry.srcHeight, from, geometry.dstWidth, geometry.dstHeight, to,
                            SWS_BILINEAR, nullptr, nullptr, nullptr);
  // geometry_ changes only on success. After a failure context_ is null, so the next call tries
  // again whatever geometry_ still says.
  if (!context_) return nullptr;
  geometry_ = geometry;
  if (geometry.fromNv12) {
    // Without these details libswscale would read the YUV side as BT.601. The 0 and 1 mean
    // video-range input and full-range output; brightness 0 and 1 << 16, which is 1.0 in 16.16
    // fixed point, for contrast and saturation leave the picture unaltered.
    const int* yuvTable = sws_getCoefficients(SWS_CS_ITU709);
    const int* rgbTable = sws_getCoefficients(SWS_CS_DEFAULT);
    sws_setColorspaceDetails(context_, yuvTable, 0, rgbTable, 1, 0, 1 << 16, 1 << 16);
  }
  return context_;
}

// There are four paths: row copy, BGRA scaling, direct NV12 conversion, and NV12 conversion in
// bands with scaling. Strides and buffer sizes are the caller's to get right. After a false return
// `dst` may be partly written.
bool SwscaleConverter::convert(const std::uint8_t* src, int srcStride, int srcWidth, int srcHeight,
                               ImageLayout layout, int dstWidth, int dstHeight, const ImagePlanes& dst) {
  if (!src || srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0 || !dst.data[0]) return false;
  const bool sameSize = srcWidth == dstWidth && srcHeight == dstHeight;

  if (layout == ImageLayout::bgra) {
    // Same-size BGRA is a plain copy: no reason to pay for a conversion pass.
    if (sameSize) {
      // Rows are copied one by one because the strides may differ; padding in `dst` keeps its old
      // content.
      const std::size_t rowBytes = static_cast<std::size_t>(srcWidth) * 4;
      for (int y = 0; y < srcHeight; ++y) {
        std::memcpy(dst.data[0] + static_cast<std::ptrdiff_t>(y) * dst.stride[0],
                    src + static_cast<std::ptrdiff_t>(y) * srcStride, rowBytes);
      }
      return true;
    }
    SwsContext* scaler = context({srcWidth, srcHeight, dstWidth, dstHeight, layout, false});
    if (!scaler) return false;
    const std::uint8_t* srcPlanes[4] = {src, nullptr, nullptr, nullptr};
    const int srcStrides[4] = {srcStride, 0, 0, 0};
    std::uint8_t* dstPlanes[4] = {dst.data[0], nullptr, nullptr, nullptr};
    const int dstStrides[4] = {dst.stride[0], 0, 0, 0};
    return sws_scale(scaler, srcPlanes, srcStrides, 0, srcHeight, dstPlanes, dstStrides) == dstHeight;
  }

  if (!dst.data[1]) return false;
  if (sameSize) {
    convertBgrxToNv12(src, srcStride, srcWidth, srcHeight, dst.data[0], dst.stride[0], dst.data[1], dst.stride[1],
                      vectorised_);
    return true;
  }
  // One pass over the source, a band of rows at a time: each band is
  // converted into staging rows that stay in cache and handed to libswscale
  // as a slice (it keeps the rows its vertical filter still needs). The
  // picture is the one converting at full size and scaling the planes gives.
  SwsContext* scaler = context({srcWidth, srcHeight, dstWidth, dstHeight, layout, false});
  if (!scaler) return false;
  // Rounds up to a multiple of 64, so 1366 becomes 1408. An odd width always gains at least one
  // byte, which the last chroma pair needs.
  const int lumaStride = (srcWidth + 63) / 64 * 64;
  // A stride of 1408 gives 1408 * 48 + 64 = 67648 bytes, with chroma starting at 1408 * 32 =
  // 45056. Frames of a steady size reuse the vector's memory.
  staging_.resize(static_cast<std::size_t>(lumaStride) * (kBandRows + kBandRows / 2) + 64);
  std::uint8_t* luma = staging_.data();
  std::uint8_t* chroma = luma + static_cast<std::ptrdiff_t>(lumaStride) * kBandRows;
  const int srcStrides[4] = {lumaStride, lumaStride, 0, 0};
  std::uint8_t* dstPlanes[4] = {dst.data[0], dst.data[1], nullptr, nullptr};
  const int dstStrides[4] = {dst.stride[0], dst.stride[1], 0, 0};
  int written = 0;
  for (int row = 0; row < srcHeight; row += kBandRows) {
    // 1080 rows make 33 bands of 32 and a last one of 24. Bands start on even rows, so no chroma
    // pair spans two bands.
    const int rows = std::min(kBandRows, srcHeight - row);
    convertBgrxToNv12(src + static_cast<std::ptrdiff_t>(row) * srcStride, srcStride, srcWidth, rows, luma, lumaStride,
                      chroma, lumaStride, vectorised_);
    const std::uint8_t* srcPlanes[4] = {luma, chroma, nullptr, nullptr};
    // Slices must arrive in order from the top, since the context carries rows over between calls.
    // A band may yield no output rows until the filter has enough input, so the counts are added
    // up and checked at the end.
    const int out = sws_scale(scaler, srcPlanes, srcStrides, row, rows, dstPlanes, dstStrides);
    if (out < 0) return false;
    written += out;
  }
  return written == dstHeight;
}

// Shares the one cached context with convert, so an instance that alternates between this and
// scaling rebuilds the context at each switch.
bool SwscaleConverter::nv12ToBgra(const ImagePlanes& src, int width, int height, std::uint8_t* dst, int dstStride) {
  if (!src.data[0] || !src.data[1] || !dst || width <= 0 || height <= 0) return false;
  SwsContext* scaler = context({width, height, width, height, ImageLayout::bgra, true});
  if (!scaler) return false;
  const std::uint8_t* srcPlanes[4] = {src.data[0], src.data[1], nullptr, nullptr};
  const int srcStrides[4] = {src.stride[0], src.stride[1], 0, 0};
  std::uint8_t* dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
  const int dstStrides[4] = {dstStride, 0, 0, 0};
  return sws_scale(scaler, srcPlanes, srcStrides, 0, height, dstPlanes, dstStrides) == height;
}

}  // namespace corvane::platform::media
