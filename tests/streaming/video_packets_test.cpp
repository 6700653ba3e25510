/*
 * Checks the byte layout of the video payloads: parameter sets, frame headers with and without a
 * region, and JPEG frames. Expected bytes are written out in full, because a receiver depends on
 * every offset and on big-endian order. The tests also check the spare bytes kept in front of a
 * payload, which let the channel add its own framing without copying the sample.
 */
#include "streaming/video_packets.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::streaming {
namespace {

using base::Bytes;

// The spans only view the bytes in sets, so sets must outlive their use. A temporary argument
// works below because it lives until the end of the full expression containing the payload call.
std::vector<std::span<const std::uint8_t>> spans(const std::vector<Bytes>& sets) {
  return {sets.begin(), sets.end()};
}

TEST(VideoPacketsTest, H264ParameterSetsAreTwoLengthPrefixedUnitsAndIgnoreExtraSets) {
  const std::vector<Bytes> sets{{0x67, 0x64, 0x00}, {0x68, 0xEE}, {0x06, 0x05}};
  auto payload = h264ParameterSetPayload(spans(sets));
  ASSERT_TRUE(payload);
  // Each unit is preceded by a two-byte length: 00 03 before the first, 00 02 before the second.
  // The third set leaves no trace, and no count is written.
  EXPECT_EQ(payload->toBytes(), (Bytes{0x00, 0x03, 0x67, 0x64, 0x00, 0x00, 0x02, 0x68, 0xEE}));
  EXPECT_EQ(payload->headroom(), kPacketHeadroom);
}

TEST(VideoPacketsTest, HevcParameterSetsCarryTheirCount) {
  const std::vector<Bytes> sets{{0x40, 0x01}, {0x42}, {0x44, 0x01, 0xC1}};
  auto payload = hevcParameterSetPayload(spans(sets));
  ASSERT_TRUE(payload);
  // The leading 03 is the number of sets; after it come the same two-byte lengths as for H.264.
  EXPECT_EQ(payload->toBytes(),
            (Bytes{0x03, 0x00, 0x02, 0x40, 0x01, 0x00, 0x01, 0x42, 0x00, 0x03, 0x44, 0x01, 0xC1}));
  EXPECT_EQ(payload->headroom(), kPacketHeadroom);
}

TEST(VideoPacketsTest, UnusableParameterSetsGiveNoPayload) {
  const Bytes unit{0x42};
  const Bytes empty;
  const Bytes tooLong(65536, 0x01);
  const Bytes longest(65535, 0x01);
  struct Case {
    const char* name;
    std::vector<Bytes> sets;
    bool h264;
    bool hevc;
  };
  // The limits come from the field widths. A two-byte length holds at most 65535, and the one-byte
  // HEVC count at most 255. H.264 writes just the first two sets and no count, so 256 sets are
  // still fine there, while HEVC needs at least three.
  const std::vector<Case> cases{
      {"one set", {unit}, false, false},
      {"two sets", {unit, unit}, true, false},
      {"three sets", {unit, unit, unit}, true, true},
      {"an empty set", {unit, empty, unit}, false, false},
      {"a set of 65536 bytes", {tooLong, unit, unit}, false, false},
      {"a set of 65535 bytes", {longest, unit, unit}, true, true},
      {"255 sets", std::vector<Bytes>(255, unit), true, true},
      {"256 sets", std::vector<Bytes>(256, unit), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h264ParameterSetPayload(spans(c.sets)).has_value(), c.h264) << c.name;
    EXPECT_EQ(hevcParameterSetPayload(spans(c.sets)).has_value(), c.hevc) << c.name;
  }
  auto big = hevcParameterSetPayload(spans(std::vector<Bytes>(255, unit)));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->data()[0], 255);
  // One count byte, then 2 length bytes and 1 data byte for each of the 255 sets: 766 in total.
  EXPECT_EQ(big->size(), 1u + 255 * 3);
}

TEST(VideoPacketsTest, FrameHeaderWithoutRegion) {
  const Bytes sample{0, 0, 0, 2, 0x65, 0x88};
  // The timestamp has eight different bytes so that a swapped or truncated write cannot pass
  // unnoticed.
  VideoFrameHeader header{true, 1920, 1246, 0x0102030405060708ull, std::nullopt};
  auto payload = videoFramePayload(header, sample);
  EXPECT_EQ(payload.toBytes(), (Bytes{0x01,                                            // keyframe
                                      0x00, 0x00, 0x07, 0x80,                          // 1920
                                      0x00, 0x00, 0x04, 0xDE,                          // 1246
                                      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // ms
                                      0, 0, 0, 2, 0x65, 0x88}));
  EXPECT_EQ(payload.headroom(), kPacketHeadroom);
}

TEST(VideoPacketsTest, FrameHeaderWithRegionCarriesFourBigEndianFloats) {
  const Bytes sample{0, 0, 0, 1, 0x41};
  // 0.1 has no exact binary form, so its bytes show that the double is narrowed to the nearest
  // float, 3D CC CC CD.
  VideoFrameHeader header{false, 320, 206, 15, platform::Rect{0.5, 0.25, 0.1, 1.0}};
  auto payload = videoFramePayload(header, sample);
  ASSERT_EQ(payload.size(), kFrameHeaderWithRegionSize + sample.size());
  const auto b = payload.toBytes();
  EXPECT_EQ(b[0], 0x02) << "region bit only";
  // The region sits between the 17-byte header and the sample, which therefore starts at 33.
  EXPECT_EQ(Bytes(b.begin() + 17, b.begin() + 33),
            (Bytes{0x3F, 0x00, 0x00, 0x00,     // 0.5
                   0x3E, 0x80, 0x00, 0x00,     // 0.25
                   0x3D, 0xCC, 0xCC, 0xCD,     // 0.1f
                   0x3F, 0x80, 0x00, 0x00}));  // 1.0
  EXPECT_EQ(Bytes(b.begin() + 33, b.end()), sample);
}

TEST(VideoPacketsTest, PayloadLeavesRoomForTheChannelToFrameInPlace) {
  const Bytes sample(1000, 0xAB);
  auto payload = videoFramePayload({true, 2, 2, 0, std::nullopt}, sample);
  auto frame = payload.claimFrame(kPacketHeadroom);
  ASSERT_EQ(frame.size(), kPacketHeadroom + kFrameHeaderSize + sample.size());
  // Equal addresses prove that the claimed frame is the payload's own memory with the headroom in
  // front, not a copy.
  EXPECT_EQ(frame.data() + kPacketHeadroom, payload.data());

  // The JPEG input brings its own headroom: the first five bytes are reserved space and the
  // picture starts at FF D8. The payload is thus 4 bytes, and claiming the headroom gives back all
  // 9.
  auto jpeg = jpegFramePayload(Bytes{0, 0, 0, 0, 0, 0xFF, 0xD8, 0xFF, 0xD9});
  EXPECT_EQ(jpeg.toBytes(), (Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
  EXPECT_EQ(jpeg.claimFrame(kPacketHeadroom).size(), 9u);
}

}  // namespace
}  // namespace corvane::streaming
