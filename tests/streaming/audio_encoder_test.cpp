// AudioEncoder over the fake AAC encoder: block staging whatever the slicing,
// the configuration packet, the timeline with its gaps, back-pressure,
// bitrate clamping and in-place changes, silent failures, final stop.

#include "streaming/audio/audio_encoder.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/fake/fake_aac_encoder.hpp"
#include "platform/fake/fake_audio_capture.hpp"

namespace corvane::streaming {
namespace {

using platform::PcmFormat;
using platform::PcmSampleFormat;

// A slice of `frames` interleaved frames in `format` (which the capture
// always delivers interleaved).
platform::AudioSlice makeAudioSlice(const PcmFormat& format, std::int64_t frames, float value = 0.25f,
                                    double presentationTime = 0) {
  // The fake builds samples from a flag, so every format that is not int16 becomes a float slice
  // here. Rate and channel count come from the format, which lets a test switch layouts by passing
  // another PcmFormat.
  return platform::fake::makeAudioSlice(frames, value, presentationTime, format.sampleFormat == PcmSampleFormat::int16,
                                        format.channelCount, static_cast<int>(format.sampleRate));
}

// One packet as the encoder handed it to onPacket. The payload is copied out of the shared buffer,
// so tests can inspect it long after the callback returned.
struct Sent {
  std::uint8_t kind = 0;
  base::Bytes payload;
  // Kept so that a test decides when the packet counts as delivered. Until it is called the packet
  // stays in flight.
  AudioEncoder::PacketCompletion completion;
};

// Fixture that records every packet in `sent`. Kind 6 is the configuration packet and kind 7 an
// audio packet. Tests reach the encoder's input through the records the factory keeps in `created`
// and `requests`.
class AudioEncoderTest : public ::testing::Test {
 protected:
  // Must run before feed(), which uses `encoder` unchecked. No platform encoder exists yet after
  // this; the first usable slice brings it up.
  void make(std::int64_t kbps = 128) {
    encoder = std::make_unique<AudioEncoder>(factory, kbps);
    encoder->onPacket = [this](std::uint8_t kind, base::SharedBuffer payload, AudioEncoder::PacketCompletion done) {
      sent.push_back({kind, payload.toBytes(), std::move(done)});
      // Completes from inside the callback, so with autoComplete on packets never pile up in
      // flight. The record is stored first and the completion is then called through it, because
      // `done` has already been moved away.
      if (autoComplete) sent.back().completion();
    };
  }
  void feed(std::int64_t frames, float value = 0.25f, PcmFormat format = {}) {
    encoder->append(makeAudioSlice(format, frames, value));
  }
  // The pointers refer into `sent`, so they are valid only until the next packet is recorded. Call
  // this again after each feed() instead of keeping the result.
  std::vector<const Sent*> ofKind(std::uint8_t kind) const {
    std::vector<const Sent*> out;
    for (const auto& s : sent) if (s.kind == kind) out.push_back(&s);
    return out;
  }
  std::vector<std::uint64_t> timestamps() const {
    std::vector<std::uint64_t> out;
    // An audio payload starts with its timestamp as a 64-bit number in milliseconds; the encoded
    // bytes follow it.
    for (const auto* s : ofKind(7)) out.push_back(base::getU64(s->payload.data()));
    return out;
  }
  static float firstSample(const base::Bytes& block, std::size_t frame) {
    float v = 0;
    // A frame is 8 bytes, two interleaved 4-byte floats, and this reads the first channel. It
    // therefore fits only float stereo blocks. memcpy avoids reading a float through a byte
    // pointer.
    std::memcpy(&v, block.data() + frame * 8, 4);
    return v;
  }

  // Shared with the encoder, so the records of what was requested, encoded and destroyed can still
  // be read after stop().
  std::shared_ptr<platform::fake::FakeAacEncoderFactory> factory =
      std::make_shared<platform::fake::FakeAacEncoderFactory>();
  std::unique_ptr<AudioEncoder> encoder;
  std::vector<Sent> sent;
  // Read at each callback. Tests that study back-pressure turn it off and call the completions
  // themselves.
  bool autoComplete = true;
};

// A block holds 1024 frames. 960 + 960 = 1920 frames give one block, made of 960 frames at 0.1 and
// 64 at 0.2, and leave 896 staged.
TEST_F(AudioEncoderTest, TwoSlicesOf960GiveOnePacketAndLeave896FramesStagedInOrder) {
  make();
  feed(960, 0.1f);
  feed(960, 0.2f);
  ASSERT_EQ(ofKind(6).size(), 1u);
  ASSERT_EQ(ofKind(7).size(), 1u);
  const auto& record = *factory->created.at(0);
  ASSERT_EQ(record.blocks.size(), 1u);
  // Frames 959 and 960 are the seam between the two slices; a staging error of a single frame
  // would shift it.
  EXPECT_FLOAT_EQ(firstSample(record.blocks[0], 959), 0.1f);
  EXPECT_FLOAT_EQ(firstSample(record.blocks[0], 960), 0.2f);

  feed(127, 0.3f);  // 896 + 127 = 1023: still one short
  EXPECT_EQ(ofKind(7).size(), 1u);
  feed(1, 0.4f);
  ASSERT_EQ(ofKind(7).size(), 2u);
  // The second block is 896 frames left from the second slice, 127 at 0.3 (frames 896 to 1022) and
  // the single 0.4 at frame 1023.
  EXPECT_FLOAT_EQ(firstSample(record.blocks[1], 895), 0.2f);
  EXPECT_FLOAT_EQ(firstSample(record.blocks[1], 896), 0.3f);
  EXPECT_FLOAT_EQ(firstSample(record.blocks[1], 1023), 0.4f);
}

TEST_F(AudioEncoderTest, ConfigurationPacketCarriesRateChannelsFrameCountAndCookie) {
  make();
  // Ten frames are far too few for a block, so the configuration is shown to go out as soon as the
  // encoder exists, before any audio.
  feed(10);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, 6);
  // Big-endian fields: 0x0000bb80 is 48000 Hz, then 2 channels, 0x00000400 is 1024 frames per
  // packet, and 0x0005 is the length of the five cookie bytes that end the payload.
  const base::Bytes expected = {0x00, 0x00, 0xbb, 0x80, 2, 0x00, 0x00, 0x04, 0x00, 0x00, 5,
                                0x03, 0x80, 0x80, 0x80, 0x00};
  EXPECT_EQ(sent[0].payload, expected);
}

TEST_F(AudioEncoderTest, PacketsCarryTheMillisecondTimelineAndTheEncodersBytes) {
  make();
  feed(4096);
  // Each time comes from the block's position, not from adding a rounded step: 1024 / 48000 s is
  // 21.33 ms, so block 2 is at 42.67, rounded to 43, and block 3 at exactly 64. Adding 21 each
  // time would drift.
  EXPECT_EQ(timestamps(), (std::vector<std::uint64_t>{0, 21, 43, 64}));
  const auto packets = ofKind(7);
  const base::Bytes first(packets[0]->payload.begin() + 8, packets[0]->payload.end());
  EXPECT_EQ(first, (base::Bytes{'A', 'A', 'C', 0}));
}

TEST_F(AudioEncoderTest, SixPacketsInFlightSkipTheNextBlockAndLeaveAGap) {
  autoComplete = false;
  make();
  // Seven blocks in one slice while nothing completes: the first six take all the slots and the
  // seventh finds none.
  feed(7 * 1024);
  EXPECT_EQ(timestamps(), (std::vector<std::uint64_t>{0, 21, 43, 64, 85, 107}));
  EXPECT_EQ(factory->created[0]->blocks.size(), 6u) << "the seventh block is skipped, not encoded";
  // Frees one slot, so the eighth block can be encoded again.
  ofKind(7)[0]->completion();
  feed(1024);
  const auto ts = timestamps();
  ASSERT_EQ(ts.size(), 7u);
  // The skipped block still used up its place at 128 ms. The eighth block has index 7, and 7 ×
  // 21.33 is 149.
  EXPECT_EQ(ts[6], 149u);
  EXPECT_EQ(ts[6] - ts[5], 42u) << "about 43 ms after the previous packet instead of about 21";
}

TEST_F(AudioEncoderTest, AudioTheCaptureLostLeavesAGapOfWholeBlocks) {
  make();
  encoder->append(makeAudioSlice({}, 1024, 0.25f, 10.0));
  encoder->append(makeAudioSlice({}, 512, 0.25f, 10.0 + 1024 / 48000.0));  // continuous: no gap
  // 100 ms after the first slice instead of 32: about three blocks missing.
  encoder->append(makeAudioSlice({}, 512, 0.25f, 10.1));
  encoder->append(makeAudioSlice({}, 1024, 0.25f, 10.1 + 512 / 48000.0));
  // The third slice starts 4800 frames after the first, but only 1536 had arrived. The missing
  // 3264 frames are 3.19 blocks, so the timeline skips 3. The 512 staged frames are kept and join
  // the next 512 as block 4 at 85 ms; block 5 follows at 107.
  EXPECT_EQ(timestamps(), (std::vector<std::uint64_t>{0, 85, 107}));
}

TEST_F(AudioEncoderTest, AFailedBlockReleasesItsSlotAndAnEncoderThatGivesNoPacketSendsNothing) {
  autoComplete = false;
  make();
  // Brings the encoder up so that its record exists and can be told to fail. The ten frames stay
  // staged and never complete a block of their own.
  feed(10);
  auto& record = *factory->created.at(0);
  record.encodeStatus = -1;
  // Eight failures exceed the six slots, so slots lost to failed blocks would run out here and the
  // last step could not send six packets.
  feed(8 * 1024);
  EXPECT_TRUE(ofKind(7).empty());
  record.encodeStatus = 0;
  record.producePackets = false;
  feed(8 * 1024);
  EXPECT_TRUE(ofKind(7).empty());
  record.producePackets = true;
  feed(6 * 1024);
  EXPECT_EQ(ofKind(7).size(), 6u) << "no slot was kept by a block that sent nothing";
}

struct ChannelCase {
  const char* name;
  PcmFormat format;
  int expectedChannels;
};

class AudioEncoderChannelsTest : public AudioEncoderTest, public ::testing::WithParamInterface<ChannelCase> {};

// The input format reaches the encoder factory unchanged, while the output is capped at two
// channels: six channels in give two out, and mono stays mono. Byte 4 of the configuration is the
// channel count, right after the four-byte rate.
TEST_P(AudioEncoderChannelsTest, TheStreamHasOneOrTwoChannels) {
  make();
  feed(2048, 0.5f, GetParam().format);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].payload.at(4), GetParam().expectedChannels);
  ASSERT_EQ(factory->requests.size(), 1u);
  EXPECT_EQ(factory->requests[0].channelCount, GetParam().expectedChannels);
  EXPECT_EQ(factory->requests[0].input, GetParam().format);
  EXPECT_EQ(ofKind(7).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, AudioEncoderChannelsTest,
    ::testing::Values(ChannelCase{"Mono", {48000, 1, PcmSampleFormat::float32, true}, 1},
                      ChannelCase{"Stereo", {48000, 2, PcmSampleFormat::float32, true}, 2},
                      ChannelCase{"SixChannels", {48000, 6, PcmSampleFormat::float32, true}, 2},
                      ChannelCase{"Stereo16Bit44k", {44100, 2, PcmSampleFormat::int16, true}, 2}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The request is in kilobits per second, the expected value in bits per second.
struct BitrateCase {
  const char* name;
  std::int64_t requestedKbps;
  std::int64_t expectedBitRate;
};

class AudioEncoderBitrateTest : public AudioEncoderTest, public ::testing::WithParamInterface<BitrateCase> {};

TEST_P(AudioEncoderBitrateTest, TheBitrateIsClampedTo32To256Kbps) {
  make(GetParam().requestedKbps);
  // The encoder is created by the first slice, so a few frames are needed before there is a
  // request to look at.
  feed(10);
  ASSERT_EQ(factory->requests.size(), 1u);
  EXPECT_EQ(factory->requests[0].bitRate, GetParam().expectedBitRate);
  EXPECT_EQ(factory->created[0]->bitRate, GetParam().expectedBitRate);
}

INSTANTIATE_TEST_SUITE_P(Rates, AudioEncoderBitrateTest,
                         ::testing::Values(BitrateCase{"Below", 16, 32000}, BitrateCase{"Inside", 96, 96000},
                                           BitrateCase{"Above", 320, 256000}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(AudioEncoderTest, ABitrateChangeIsAppliedInPlaceAndARebuildReturnsToTheFirstBitrate) {
  make(128);
  encoder->setBitrate(64);  // nothing to change yet: no encoder
  feed(10);
  auto first = factory->created.at(0);
  encoder->setBitrate(16);
  encoder->setBitrate(32);  // unchanged: not set again
  EXPECT_EQ(first->bitRate, 32000);
  // The 128000 was set when the encoder was created, which also shows that the earlier
  // setBitrate(64) was not remembered. 16 is clamped to 32000, so the following 32 equals the
  // current value and adds no entry.
  EXPECT_EQ(first->bitRateSets, (std::vector<std::int64_t>{128000, 32000}));
  feed(2048);
  EXPECT_EQ(ofKind(6).size(), 1u) << "a bitrate change keeps the configuration";
  EXPECT_EQ(timestamps(), (std::vector<std::uint64_t>{0, 21}));

  // A new capture format rebuilds: new configuration, timeline from 0, first bitrate.
  feed(1024, 0.5f, {48000, 1, PcmSampleFormat::float32, true});
  EXPECT_EQ(ofKind(6).size(), 2u);
  EXPECT_TRUE(first->destroyed);
  EXPECT_EQ(factory->created.at(1)->bitRate, 128000);
  EXPECT_EQ(timestamps().back(), 0u);
}

// stop() is final: neither new audio nor a bitrate change may bring an encoder back. The two
// recorded packets are the configuration and one audio block.
TEST_F(AudioEncoderTest, AfterStopALateSliceProducesNothingAndLateCompletionsAreHarmless) {
  autoComplete = false;
  make();
  feed(1024);
  ASSERT_EQ(sent.size(), 2u);
  encoder->stop();
  EXPECT_TRUE(factory->created[0]->destroyed);
  feed(4096);
  encoder->setBitrate(64);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(factory->requests.size(), 1u) << "no new encoder, no configuration";
  encoder.reset();
  sent[1].completion();  // the channel finishes after the encoder is gone
}

TEST_F(AudioEncoderTest, UnusableSlicesAreDroppedAndARefusedSetupIsTriedAgain) {
  make();
  factory->refuse = true;
  // The refused request is counted by the factory, but the audio is not kept: the last feed of
  // 1024 frames yields one packet, not two.
  feed(1024);
  EXPECT_TRUE(sent.empty());
  factory->refuse = false;

  auto noChannels = makeAudioSlice({}, 1024);
  noChannels.channelCount = 0;
  encoder->append(noChannels);
  encoder->append(makeAudioSlice({}, 0));
  auto noRate = makeAudioSlice({}, 1024);
  noRate.sampleRate = 0;
  encoder->append(noRate);
  auto partFrame = makeAudioSlice({}, 0);
  partFrame.interleaved = std::vector<float>(1, 0.25f);  // half a stereo frame
  encoder->append(partFrame);
  EXPECT_TRUE(sent.empty());
  // Still only the refused request: a slice without channels, rate or a whole frame is dropped
  // before the factory is asked.
  EXPECT_EQ(factory->requests.size(), 1u);

  feed(1024);
  EXPECT_EQ(ofKind(6).size(), 1u);
  EXPECT_EQ(ofKind(7).size(), 1u);
}

}  // namespace
}  // namespace corvane::streaming
