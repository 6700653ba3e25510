#include "platform/linux/media/swscale_converter.hpp"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace corvane::platform::media {

namespace {

// BT.709 with video range from full-range RGB, in 1/32768 units:
// Y = 16 + 0.1826 R + 0.6142 G + 0.0620 B, Cb = 128 − 0.1006 R − 0.3386 G +
// 0.4392 B, Cr = 128 + 0.4392 R − 0.3989 G − 0.0403 B. Chroma coefficients
// sum to zero, so grey stays exactly neutral.
constexpr int kYR = 5983, kYG = 20127, kYB = 2032;
constexpr int kUR = -3298, kUG = -11094, kUB = 14392;
constexpr int kVR = 14392, kVG = -13072, kVB = -1320;
constexpr int kYOffset = (16 << 15) + (1 << 14);
// Chroma works on the sum of four pixels: two more bits of scale.
constexpr int kCOffset = (128 << 17) + (1 << 16);

inline std::uint8_t clampByte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Converts columns [from, width) of one row pair; `b` may equal `a` (odd
// last row).
void convertRowPairScalar(const std::uint8_t* a, const std::uint8_t* b, int from, int width, std::uint8_t* ya,
                          std::uint8_t* yb, std::uint8_t* uv) {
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
    uv[x] = clampByte((kUR * sumR + kUG * sumG + kUB * sumB + kCOffset) >> 17);
    uv[x + 1] = clampByte((kVR * sumR + kVG * sumG + kVB * sumB + kCOffset) >> 17);
  }
}

#if defined(__SSE2__)

// [a0, a1, a2, a3] → [a0 + a1, a2 + a3, …] in the two low lanes.
inline __m128i pairSums(__m128i m) {
  const __m128i s = _mm_add_epi32(m, _mm_srli_epi64(m, 32));
  return _mm_shuffle_epi32(s, _MM_SHUFFLE(3, 1, 2, 0));
}

// Luma (scaled by 2^15, without offset) of the 4 BGRX pixels in `px`.
inline __m128i luma4(__m128i px, __m128i coefficients) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), coefficients);
  const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), coefficients);
  return _mm_unpacklo_epi64(pairSums(lo), pairSums(hi));
}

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
    const __m128i s23 = _mm_add_epi16(_mm_unpackhi_epi8(a0, zero), _mm_unpackhi_epi8(b0, zero));
    const __m128i s45 = _mm_add_epi16(_mm_unpacklo_epi8(a1, zero), _mm_unpacklo_epi8(b1, zero));
    const __m128i s67 = _mm_add_epi16(_mm_unpackhi_epi8(a1, zero), _mm_unpackhi_epi8(b1, zero));
    const __m128i blocks01 =
        _mm_unpacklo_epi64(_mm_add_epi16(s01, _mm_srli_si128(s01, 8)), _mm_add_epi16(s23, _mm_srli_si128(s23, 8)));
    const __m128i blocks23 =
        _mm_unpacklo_epi64(_mm_add_epi16(s45, _mm_srli_si128(s45, 8)), _mm_add_epi16(s67, _mm_srli_si128(s67, 8)));
    const __m128i u = _mm_unpacklo_epi64(pairSums(_mm_madd_epi16(blocks01, uCoefficients)),
                                         pairSums(_mm_madd_epi16(blocks23, uCoefficients)));
    const __m128i v = _mm_unpacklo_epi64(pairSums(_mm_madd_epi16(blocks01, vCoefficients)),
                                         pairSums(_mm_madd_epi16(blocks23, vCoefficients)));
    const __m128i uv03 = _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi32(u, v), cOffset), 17);
    const __m128i uv47 = _mm_srai_epi32(_mm_add_epi32(_mm_unpackhi_epi32(u, v), cOffset), 17);
    const __m128i uv16 = _mm_packs_epi32(uv03, uv47);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(uv + x), _mm_packus_epi16(uv16, uv16));
  }
  return x;
}

#endif

// ---------------------------------------------------------------------------
// Scaled BGRX to NV12 in one pass over the source.
//
// Intermediate pixels are B, G, R, X as 16-bit values scaled by 64 (six
// fractional bits), filter weights are 14-bit fixed point summing to
// exactly 1 << 14, so a flat area keeps its exact colour and the colour
// arithmetic below gives what convertBgrxToNv12 gives for it.

constexpr int kWeightBits = 14;
constexpr int kFractionBits = 6;
// Luma and chroma from pixels scaled by 64: 21 = 15 + 6 bits to drop.
constexpr int kScaledShift = 15 + kFractionBits;
constexpr int kScaledYOffset = (16 << kScaledShift) + (1 << (kScaledShift - 1));
constexpr int kScaledCOffset = (128 << kScaledShift) + (1 << (kScaledShift - 1));

// One axis of the separable filter: output i reads `taps` consecutive
// source samples from pos[i] with weights[i * taps + k].
struct FilterAxis {
  int taps = 0;
  std::vector<int> pos;
  std::vector<std::int16_t> weights;
};

// The bilinear filter of libswscale: a triangle one source sample wide when
// enlarging, `scale` samples wide when reducing; sample centres aligned.
// `multiple`: taps are padded with zero weights to a multiple of it where
// the source is wide enough (the vector code reads four pixels at once).
FilterAxis makeAxis(int source, int target, int multiple) {
  FilterAxis axis;
  const double scale = static_cast<double>(source) / target;
  const double radius = std::max(scale, 1.0);
  const int taps = static_cast<int>(std::ceil(2 * radius - 1e-9));
  const int padded = (taps + multiple - 1) / multiple * multiple;
  axis.taps = std::clamp(padded <= source ? padded : taps, 1, source);
  axis.pos.resize(static_cast<std::size_t>(target));
  axis.weights.assign(static_cast<std::size_t>(target) * axis.taps, 0);
  std::vector<double> w(static_cast<std::size_t>(axis.taps));
  for (int i = 0; i < target; ++i) {
    const double centre = (i + 0.5) * scale - 0.5;
    const int first = static_cast<int>(std::floor(centre - radius)) + 1;
    const int pos = std::clamp(first, 0, source - axis.taps);
    std::fill(w.begin(), w.end(), 0.0);
    double total = 0;
    for (int x = first; x < first + axis.taps; ++x) {
      const double weight = std::max(0.0, 1.0 - std::abs(x - centre) / radius);
      w[static_cast<std::size_t>(std::clamp(x, 0, source - 1) - pos)] += weight;
      total += weight;
    }
    if (!(total > 0)) {  // a centre exactly between samples of a 1-wide axis
      w[0] = 1;
      total = 1;
    }
    std::int16_t* out = axis.weights.data() + static_cast<std::ptrdiff_t>(i) * axis.taps;
    int sum = 0, largest = 0;
    for (int k = 0; k < axis.taps; ++k) {
      out[k] = static_cast<std::int16_t>(std::lround(w[static_cast<std::size_t>(k)] / total * (1 << kWeightBits)));
      sum += out[k];
      if (out[k] > out[largest]) largest = k;
    }
    out[largest] = static_cast<std::int16_t>(out[largest] + ((1 << kWeightBits) - sum));
    axis.pos[static_cast<std::size_t>(i)] = pos;
  }
  return axis;
}

// Horizontal pass of one source row into `out` (4 values a pixel).
void filterRowScalar(const std::uint8_t* src, const FilterAxis& axis, int width, std::int16_t* out) {
  for (int i = 0; i < width; ++i) {
    const std::uint8_t* p = src + static_cast<std::ptrdiff_t>(axis.pos[static_cast<std::size_t>(i)]) * 4;
    const std::int16_t* w = axis.weights.data() + static_cast<std::ptrdiff_t>(i) * axis.taps;
    for (int c = 0; c < 4; ++c) {
      int sum = 0;
      for (int k = 0; k < axis.taps; ++k) sum += w[k] * p[k * 4 + c];
      out[i * 4 + c] = static_cast<std::int16_t>((sum + (1 << (kWeightBits - kFractionBits - 1))) >>
                                                 (kWeightBits - kFractionBits));
    }
  }
}

// Vertical pass: `count` values from `taps` rows.
void filterColumnsScalar(const std::int16_t* const* rows, const std::int16_t* weights, int taps, int count,
                         std::int16_t* out) {
  for (int x = 0; x < count; ++x) {
    int sum = 0;
    for (int k = 0; k < taps; ++k) sum += weights[k] * rows[k][x];
    out[x] = static_cast<std::int16_t>((sum + (1 << (kWeightBits - 1))) >> kWeightBits);
  }
}

inline int avgRound(int a, int b) { return (a + b + 1) >> 1; }

// Luma of one scaled row, and the chroma of the row pair (a, b); `b` may
// equal `a`. Starts at pixel `from` (even).
void colourRowPairScalar(const std::int16_t* a, const std::int16_t* b, int from, int width, std::uint8_t* ya,
                         std::uint8_t* yb, std::uint8_t* uv) {
  auto luma = [](const std::int16_t* p) {
    return clampByte((kYB * p[0] + kYG * p[1] + kYR * p[2] + kScaledYOffset) >> kScaledShift);
  };
  for (int x = from; x < width; ++x) {
    ya[x] = luma(a + x * 4);
    if (yb) yb[x] = luma(b + x * 4);
  }
  for (int x = from; x < width; x += 2) {
    const int x1 = std::min(x + 1, width - 1);
    int mean[3];
    for (int c = 0; c < 3; ++c) {
      mean[c] = avgRound(avgRound(a[x * 4 + c], b[x * 4 + c]), avgRound(a[x1 * 4 + c], b[x1 * 4 + c]));
    }
    uv[x] = clampByte((kUB * mean[0] + kUG * mean[1] + kUR * mean[2] + kScaledCOffset) >> kScaledShift);
    uv[x + 1] = clampByte((kVB * mean[0] + kVG * mean[1] + kVR * mean[2] + kScaledCOffset) >> kScaledShift);
  }
}

#if defined(__SSE2__)

// Horizontal pass: each output pixel takes its taps two at a time, the
// pixels' bytes interleaved so one multiply-add gives B, G, R, X of both.
// `pairs` holds (w0, w1) x 4 for every output pixel and tap pair.
void filterRowSse2(const std::uint8_t* src, const FilterAxis& axis, const std::int16_t* pairs, int width,
                   std::int16_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(1 << (kWeightBits - kFractionBits - 1));
  const int taps = axis.taps;
  const int pairCount = (taps + 1) / 2;
  auto pixel = [&](int i) {
    const std::uint8_t* p = src + static_cast<std::ptrdiff_t>(axis.pos[static_cast<std::size_t>(i)]) * 4;
    const std::int16_t* w = pairs + static_cast<std::ptrdiff_t>(i) * pairCount * 8;
    __m128i sum = zero;
    int k = 0;
    for (; k + 4 <= taps; k += 4, w += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * 4));
      const __m128i next = _mm_srli_si128(v, 4);
      const __m128i p01 = _mm_unpacklo_epi8(_mm_unpacklo_epi8(v, next), zero);
      const __m128i p23 = _mm_unpacklo_epi8(_mm_unpackhi_epi8(v, next), zero);
      sum = _mm_add_epi32(sum, _mm_madd_epi16(p01, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w))));
      sum = _mm_add_epi32(sum, _mm_madd_epi16(p23, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 8))));
    }
    for (; k < taps; k += 2, w += 8) {
      __m128i v;
      if (k + 1 < taps) {
        v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k * 4));
      } else {
        std::int32_t one;
        std::memcpy(&one, p + k * 4, 4);
        v = _mm_cvtsi32_si128(one);
      }
      const __m128i both = _mm_unpacklo_epi8(_mm_unpacklo_epi8(v, _mm_srli_si128(v, 4)), zero);
      sum = _mm_add_epi32(sum, _mm_madd_epi16(both, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w))));
    }
    return _mm_srai_epi32(_mm_add_epi32(sum, round), kWeightBits - kFractionBits);
  };
  int i = 0;
  for (; i + 2 <= width; i += 2) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), _mm_packs_epi32(pixel(i), pixel(i + 1)));
  }
  if (i < width) {
    const __m128i last = pixel(i);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i * 4), _mm_packs_epi32(last, last));
  }
}

// Vertical pass over `count` values (a multiple of 8; rows are padded).
void filterColumnsSse2(const std::int16_t* const* rows, const std::int16_t* weights, int taps, int count,
                       std::int16_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(1 << (kWeightBits - 1));
  __m128i pairWeights[16];
  const int pairCount = std::min((taps + 1) / 2, 16);
  for (int p = 0; p < pairCount; ++p) {
    const std::int16_t w0 = weights[2 * p];
    const std::int16_t w1 = 2 * p + 1 < taps ? weights[2 * p + 1] : 0;
    pairWeights[p] = _mm_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(w0)) |
                                    (static_cast<int>(static_cast<std::uint16_t>(w1)) << 16));
  }
  for (int x = 0; x < count; x += 8) {
    __m128i lo = round, hi = round;
    for (int p = 0; p < pairCount; ++p) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * p] + x));
      const __m128i b =
          2 * p + 1 < taps ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * p + 1] + x)) : zero;
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), pairWeights[p]));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), pairWeights[p]));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                     _mm_packs_epi32(_mm_srai_epi32(lo, kWeightBits), _mm_srai_epi32(hi, kWeightBits)));
  }
}

// Luma of 4 scaled pixels (16 values) at `p`, before the shift.
inline __m128i scaledLuma4(const std::int16_t* p, __m128i coefficients) {
  const __m128i p01 = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), coefficients);
  const __m128i p23 = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), coefficients);
  return _mm_unpacklo_epi64(pairSums(p01), pairSums(p23));
}

inline __m128i scaledLuma8(const std::int16_t* p, __m128i coefficients, __m128i offset) {
  const __m128i y03 = _mm_srai_epi32(_mm_add_epi32(scaledLuma4(p, coefficients), offset), kScaledShift);
  const __m128i y47 = _mm_srai_epi32(_mm_add_epi32(scaledLuma4(p + 16, coefficients), offset), kScaledShift);
  const __m128i y16 = _mm_packs_epi32(y03, y47);
  return _mm_packus_epi16(y16, y16);
}

// Mean B, G, R, X of the 2 x 2 block at pixel x of rows a and b, in the
// low four lanes, for two blocks: [block x, block x + 2].
inline __m128i blockMeans(const std::int16_t* a, const std::int16_t* b) {
  const __m128i m0 = _mm_avg_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
  const __m128i m1 = _mm_avg_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8)));
  return _mm_unpacklo_epi64(_mm_avg_epu16(m0, _mm_srli_si128(m0, 8)), _mm_avg_epu16(m1, _mm_srli_si128(m1, 8)));
}

// Eight pixels at a time; returns the first pixel left over.
int colourRowPairSse2(const std::int16_t* a, const std::int16_t* b, int width, std::uint8_t* ya, std::uint8_t* yb,
                      std::uint8_t* uv) {
  const __m128i yCoefficients = _mm_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
  const __m128i uCoefficients = _mm_setr_epi16(kUB, kUG, kUR, 0, kUB, kUG, kUR, 0);
  const __m128i vCoefficients = _mm_setr_epi16(kVB, kVG, kVR, 0, kVB, kVG, kVR, 0);
  const __m128i yOffset = _mm_set1_epi32(kScaledYOffset);
  const __m128i cOffset = _mm_set1_epi32(kScaledCOffset);
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const std::int16_t* pa = a + x * 4;
    const std::int16_t* pb = b + x * 4;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(ya + x), scaledLuma8(pa, yCoefficients, yOffset));
    if (yb) _mm_storel_epi64(reinterpret_cast<__m128i*>(yb + x), scaledLuma8(pb, yCoefficients, yOffset));
    const __m128i blocks01 = blockMeans(pa, pb);
    const __m128i blocks23 = blockMeans(pa + 16, pb + 16);
    const __m128i u = _mm_unpacklo_epi64(pairSums(_mm_madd_epi16(blocks01, uCoefficients)),
                                         pairSums(_mm_madd_epi16(blocks23, uCoefficients)));
    const __m128i v = _mm_unpacklo_epi64(pairSums(_mm_madd_epi16(blocks01, vCoefficients)),
                                         pairSums(_mm_madd_epi16(blocks23, vCoefficients)));
    const __m128i uv03 = _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi32(u, v), cOffset), kScaledShift);
    const __m128i uv47 = _mm_srai_epi32(_mm_add_epi32(_mm_unpackhi_epi32(u, v), cOffset), kScaledShift);
    const __m128i uv16 = _mm_packs_epi32(uv03, uv47);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(uv + x), _mm_packus_epi16(uv16, uv16));
  }
  return x;
}

#endif

}  // namespace

void convertBgrxToNv12(const std::uint8_t* src, int srcStride, int width, int height, std::uint8_t* y, int yStride,
                       std::uint8_t* uv, int uvStride, bool vectorised) {
  for (int row = 0; row < height; row += 2) {
    const std::uint8_t* a = src + static_cast<std::ptrdiff_t>(row) * srcStride;
    const bool pair = row + 1 < height;
    const std::uint8_t* b = pair ? a + srcStride : a;
    std::uint8_t* ya = y + static_cast<std::ptrdiff_t>(row) * yStride;
    std::uint8_t* yb = pair ? ya + yStride : nullptr;
    std::uint8_t* uvRow = uv + static_cast<std::ptrdiff_t>(row / 2) * uvStride;
    int from = 0;
#if defined(__SSE2__)
    if (vectorised) from = convertRowPairSse2(a, b, width, ya, yb, uvRow);
#else
    (void)vectorised;
#endif
    convertRowPairScalar(a, b, from, width, ya, yb, uvRow);
  }
}


// Filter tables and row buffers of one geometry.
struct SwscaleConverter::Nv12Scaler {
  int srcWidth = 0, srcHeight = 0, dstWidth = 0, dstHeight = 0;
  FilterAxis horizontal, vertical;
  // (w0, w1) x 4 per output pixel and tap pair, for the vector code.
  std::vector<std::int16_t> pairs;
  // Horizontally filtered source rows: vertical.taps slots, each holding the
  // source row ringRow[slot].
  int rowLength = 0;  // values a row, padded to a multiple of 8
  std::vector<std::int16_t> ring;
  std::vector<int> ringRow;
  std::vector<const std::int16_t*> rowPointers;
  // The two vertically filtered rows of an output row pair.
  std::vector<std::int16_t> scaled[2];

  Nv12Scaler(int sw, int sh, int dw, int dh)
      : srcWidth(sw), srcHeight(sh), dstWidth(dw), dstHeight(dh), horizontal(makeAxis(sw, dw, 4)),
        vertical(makeAxis(sh, dh, 1)) {
    const int pairCount = (horizontal.taps + 1) / 2;
    pairs.assign(static_cast<std::size_t>(dw) * pairCount * 8, 0);
    for (int i = 0; i < dw; ++i) {
      const std::int16_t* w = horizontal.weights.data() + static_cast<std::ptrdiff_t>(i) * horizontal.taps;
      for (int p = 0; p < pairCount; ++p) {
        const std::int16_t w0 = w[2 * p];
        const std::int16_t w1 = 2 * p + 1 < horizontal.taps ? w[2 * p + 1] : 0;
        std::int16_t* out = pairs.data() + (static_cast<std::ptrdiff_t>(i) * pairCount + p) * 8;
        for (int lane = 0; lane < 8; lane += 2) {
          out[lane] = w0;
          out[lane + 1] = w1;
        }
      }
    }
    // Room for the chroma step's reads past an odd last pixel.
    rowLength = (dw * 4 + 8 + 7) / 8 * 8;
    ring.assign(static_cast<std::size_t>(rowLength) * vertical.taps, 0);
    ringRow.assign(static_cast<std::size_t>(vertical.taps), -1);
    rowPointers.assign(static_cast<std::size_t>(vertical.taps), nullptr);
    for (auto& row : scaled) row.assign(static_cast<std::size_t>(rowLength), 0);
  }

  bool matches(int sw, int sh, int dw, int dh) const {
    return sw == srcWidth && sh == srcHeight && dw == dstWidth && dh == dstHeight;
  }

  // Output row `row` into scaled[which].
  void scaleRow(const std::uint8_t* src, int srcStride, int row, int which, bool vectorised) {
    const int taps = vertical.taps;
    const int first = vertical.pos[static_cast<std::size_t>(row)];
    const std::int16_t** rows = rowPointers.data();
    for (int k = 0; k < taps; ++k) {
      const int sourceRow = first + k;
      const int slot = sourceRow % taps;
      std::int16_t* out = ring.data() + static_cast<std::ptrdiff_t>(slot) * rowLength;
      if (ringRow[static_cast<std::size_t>(slot)] != sourceRow) {
        const std::uint8_t* line = src + static_cast<std::ptrdiff_t>(sourceRow) * srcStride;
#if defined(__SSE2__)
        if (vectorised) {
          filterRowSse2(line, horizontal, pairs.data(), dstWidth, out);
        } else {
          filterRowScalar(line, horizontal, dstWidth, out);
        }
#else
        filterRowScalar(line, horizontal, dstWidth, out);
#endif
        ringRow[static_cast<std::size_t>(slot)] = sourceRow;
      }
      rows[k] = out;
    }
    const std::int16_t* weights = vertical.weights.data() + static_cast<std::ptrdiff_t>(row) * taps;
    std::int16_t* out = scaled[which].data();
#if defined(__SSE2__)
    if (vectorised && taps <= 32) {
      filterColumnsSse2(rows, weights, taps, rowLength, out);
      return;
    }
#endif
    filterColumnsScalar(rows, weights, taps, rowLength, out);
  }

  void run(const std::uint8_t* src, int srcStride, const ImagePlanes& dst, bool vectorised) {
    std::fill(ringRow.begin(), ringRow.end(), -1);
    for (int row = 0; row < dstHeight; row += 2) {
      const bool pair = row + 1 < dstHeight;
      scaleRow(src, srcStride, row, 0, vectorised);
      if (pair) scaleRow(src, srcStride, row + 1, 1, vectorised);
      const std::int16_t* a = scaled[0].data();
      const std::int16_t* b = pair ? scaled[1].data() : a;
      std::uint8_t* ya = dst.data[0] + static_cast<std::ptrdiff_t>(row) * dst.stride[0];
      std::uint8_t* yb = pair ? ya + dst.stride[0] : nullptr;
      std::uint8_t* uv = dst.data[1] + static_cast<std::ptrdiff_t>(row / 2) * dst.stride[1];
      int from = 0;
#if defined(__SSE2__)
      if (vectorised) from = colourRowPairSse2(a, b, dstWidth, ya, yb, uv);
#endif
      colourRowPairScalar(a, b, from, dstWidth, ya, yb, uv);
    }
  }
};

SwscaleConverter::SwscaleConverter(bool vectorised) : vectorised_(vectorised) {}

SwscaleConverter::~SwscaleConverter() { sws_freeContext(context_); }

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
    from = to = AV_PIX_FMT_NV12;
  }
  // Bilinear keeps text legible when downscaling (its filter widens with the
  // scale factor) and costs little more than the fast variant.
  context_ = sws_getContext(geometry.srcWidth, geometry.srcHeight, from, geometry.dstWidth, geometry.dstHeight, to,
                            SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!context_) return nullptr;
  geometry_ = geometry;
  if (geometry.fromNv12) {
    const int* yuvTable = sws_getCoefficients(SWS_CS_ITU709);
    const int* rgbTable = sws_getCoefficients(SWS_CS_DEFAULT);
    sws_setColorspaceDetails(context_, yuvTable, 0, rgbTable, 1, 0, 1 << 16, 1 << 16);
  }
  return context_;
}

bool SwscaleConverter::convert(const std::uint8_t* src, int srcStride, int srcWidth, int srcHeight,
                               ImageLayout layout, int dstWidth, int dstHeight, const ImagePlanes& dst) {
  if (!src || srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0 || !dst.data[0]) return false;
  const bool sameSize = srcWidth == dstWidth && srcHeight == dstHeight;

  if (layout == ImageLayout::bgra) {
    // Same-size BGRA is a plain copy: no reason to pay for a conversion pass.
    if (sameSize) {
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
  if (!nv12Scaler_ || !nv12Scaler_->matches(srcWidth, srcHeight, dstWidth, dstHeight)) {
    nv12Scaler_ = std::make_unique<Nv12Scaler>(srcWidth, srcHeight, dstWidth, dstHeight);
  }
  nv12Scaler_->run(src, srcStride, dst, vectorised_);
  return true;
}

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
