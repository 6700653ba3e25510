// Annex-B to length-prefixed conversion: start codes of both lengths, zero
// bytes trailing a unit, parameter sets taken out in order, access unit
// delimiters dropped, and the reserved headroom.

#include <gtest/gtest.h>

#include "platform/linux/media/ffmpeg_nal_units.hpp"

namespace corvane::platform::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> split(const Bytes& stream) {
  std::vector<Bytes> units;
  for (auto u : splitAnnexB(stream)) units.emplace_back(u.begin(), u.end());
  return units;
}

TEST(NalUnitsTest, SplitsOnBothStartCodeLengthsAndDropsTrailingZeros) {
  const Bytes stream{0xff, 0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x00, 0x01, 0x68, 0xce,
                     0x00, 0x00, 0x01, 0x65, 0x88, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01, 0x06, 0x05};
  EXPECT_EQ(split(stream), (std::vector<Bytes>{{0x67, 0x42}, {0x68, 0xce}, {0x65, 0x88, 0x00, 0x03}, {0x06, 0x05}}));
  EXPECT_TRUE(split({}).empty());
  EXPECT_TRUE(split({0x00, 0x00, 0x01}).empty());
  EXPECT_TRUE(split({0x12, 0x34, 0x56}).empty());
}

TEST(NalUnitsTest, TakesParameterSetsOutAndLengthPrefixesTheRest) {
  struct Case {
    NalCodec codec;
    Bytes stream;
    std::vector<Bytes> sets;
    Bytes sample;
  };
  const Case cases[] = {
      // H.264: AUD (9), SPS (7), PPS (8), SEI (6), IDR slice (5).
      {NalCodec::h264,
       {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68, 0xee, 0, 0, 1, 0x06, 0x01, 0, 0, 1, 0x65,
        0xb8, 0x40},
       {{0x67, 0x64}, {0x68, 0xee}},
       {0, 0, 0, 2, 0x06, 0x01, 0, 0, 0, 3, 0x65, 0xb8, 0x40}},
      // HEVC: VPS (32), SPS (33), PPS (34), IDR_W_RADL (19); AUD (35) dropped.
      {NalCodec::hevc,
       {0, 0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0, 0, 0, 1, 0x44, 0x01, 0, 0,
        1, 0x26, 0x01, 0xaf},
       {{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}},
       {0, 0, 0, 3, 0x26, 0x01, 0xaf}},
      // A P frame: nothing to take out.
      {NalCodec::h264, {0, 0, 1, 0x41, 0x9a}, {}, {0, 0, 0, 2, 0x41, 0x9a}},
  };
  for (const auto& c : cases) {
    const auto unit = convertAccessUnit(c.stream, c.codec);
    EXPECT_EQ(unit.parameterSets, c.sets);
    EXPECT_EQ(unit.sample, c.sample);
  }
  const auto withHeadroom = convertAccessUnit(cases[2].stream, NalCodec::h264, 17);
  ASSERT_EQ(withHeadroom.sample.size(), 17u + cases[2].sample.size());
  EXPECT_EQ(Bytes(withHeadroom.sample.begin() + 17, withHeadroom.sample.end()), cases[2].sample);
}

}  // namespace
}  // namespace corvane::platform::media
