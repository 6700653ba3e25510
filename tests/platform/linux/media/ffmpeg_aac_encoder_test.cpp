// FfmpegAacEncoder: the cookie phones configure their decoder with, audio
// that decodes back to what went in (for every capture layout), one packet
// per block from the first block on, and bitrate changes in place.

#include "platform/linux/media/ffmpeg_aac_encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "protocol/audio_cookie.hpp"
#include "support/tone.hpp"

namespace corvane::platform::media {
namespace {

// 1024 frames of a sine in `format`, continuing from frame `start`.
std::vector<base::Bytes> sineBlock(const PcmFormat& format, std::int64_t start, double hertz) {
  const auto frames = static_cast<std::size_t>(kAacFramesPerPacket);
  // One buffer for interleaved input, one per channel for planar input.
  std::vector<base::Bytes> buffers(format.bufferCount(), base::Bytes(frames * format.bytesPerFrame()));
  for (std::size_t i = 0; i < frames; ++i) {
    // Time counts from the absolute frame number, so the phase runs on across block borders and no
    // click disturbs the tone.
    const double t = static_cast<double>(start + static_cast<std::int64_t>(i)) / format.sampleRate;
    const auto value = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hertz * t));
    // Every channel carries the same value, so a downmix still holds the same tone.
    for (int c = 0; c < format.channelCount; ++c) {
      const std::size_t buffer = format.interleaved ? 0 : static_cast<std::size_t>(c);
      // Counted in samples, not bytes. Interleaved with 6 channels, frame 10 of channel 3 is
      // sample 10 * 6 + 3 = 63, byte 252 as float; in planar input it is sample 10 of buffer 3.
      const std::size_t offset = format.interleaved ? (i * static_cast<std::size_t>(format.channelCount) + c) : i;
      if (format.sampleFormat == PcmSampleFormat::float32) {
        std::memcpy(buffers[buffer].data() + offset * 4, &value, 4);
      } else {
        // The sine peaks at 0.5, so the largest value is 16383 and the conversion cannot overflow.
        const auto s = static_cast<std::int16_t>(value * 32767);
        std::memcpy(buffers[buffer].data() + offset * 2, &s, 2);
      }
    }
  }
  return buffers;
}

// Encodes `blocks` consecutive blocks and moves *start on by 1024 frames for each, so a later call
// with the same `start` continues the tone. Empty packets are kept, so the packet index equals the
// block index.
std::vector<base::Bytes> encodeSine(AacEncoder& encoder, const PcmFormat& format, int blocks, double hertz,
                                    std::int64_t* start) {
  std::vector<base::Bytes> packets;
  for (int b = 0; b < blocks; ++b) {
    auto buffers = sineBlock(format, *start, hertz);
    *start += kAacFramesPerPacket;
    // The spans only point into `buffers`, which has to stay alive until encode() returns.
    std::vector<std::span<const std::uint8_t>> spans(buffers.begin(), buffers.end());
    base::Bytes out;
    EXPECT_EQ(encoder.encode(spans, encoder.maximumOutputPacketSize(), out), 0);
    packets.push_back(std::move(out));
  }
  return packets;
}

// Decodes raw access units with the AudioSpecificConfig as extradata; the
// first channel, and the decoder's channel count.
std::vector<float> decode(const base::Bytes& config, const std::vector<base::Bytes>& packets, int* channels) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  // libavcodec frees the extradata with the context, so it must come from its own allocator, and
  // it requires zeroed padding behind the data.
  context->extradata = static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(context->extradata, config.data(), config.size());
  context->extradata_size = static_cast<int>(config.size());
  std::vector<float> out;
  // When the decoder does not open, the result is empty and *channels keeps the caller's value.
  if (avcodec_open2(context, codec, nullptr) == 0) {
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (const auto& p : packets) {
      // An empty packet would tell the decoder that the stream has ended, and it would refuse the
      // packets after it.
      if (p.empty()) continue;
      av_new_packet(packet, static_cast<int>(p.size()));
      std::memcpy(packet->data, p.data(), p.size());
      if (avcodec_send_packet(context, packet) == 0) {
        // One packet may give no frame or several, so frames are fetched until the decoder wants
        // more input.
        while (avcodec_receive_frame(context, frame) == 0) {
          // Reads the output as planar float, where data[0] holds the first channel alone.
          const auto* samples = reinterpret_cast<const float*>(frame->data[0]);
          out.insert(out.end(), samples, samples + frame->nb_samples);
        }
      }
      av_packet_unref(packet);
    }
    *channels = context->ch_layout.nb_channels;
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
  avcodec_free_context(&context);
  return out;
}

TEST(FfmpegAacEncoderTest, TheCookieIsAnEsDescriptorAroundTheEncodersAudioSpecificConfig) {
  FfmpegAacEncoderFactory factory;
  // The settings are the input format (rate, channels, sample type, interleaved), then the output
  // channels, output rate and bitrate.
  auto encoder = factory.create({{48000, 2, PcmSampleFormat::float32, true}, 2, 48000, 128000});
  ASSERT_TRUE(encoder);
  const base::Bytes cookie = encoder->magicCookie();
  // ES_Descriptor (ES_ID 0), DecoderConfigDescriptor (MPEG-4 audio, audio
  // stream, 1536-byte buffer, 128 kbit/s), AudioSpecificConfig (AAC-LC,
  // 48 kHz, 2 channels, with the sync extension that says "no SBR"),
  // SLConfigDescriptor (predefined 2).
  const base::Bytes expected = {0x03, 0x80, 0x80, 0x80, 0x25, 0x00, 0x00, 0x00, 0x04, 0x80, 0x80, 0x80, 0x17, 0x40,
                                0x15, 0x00, 0x06, 0x00, 0x00, 0x01, 0xf4, 0x00, 0x00, 0x01, 0xf4, 0x00, 0x05, 0x80,
                                0x80, 0x80, 0x05, 0x11, 0x90, 0x56, 0xe5, 0x00, 0x06, 0x80, 0x80, 0x80, 0x01, 0x02};
  EXPECT_EQ(cookie, expected);

  // The same configuration straight from libavcodec.
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  AVCodecContext* reference = avcodec_alloc_context3(codec);
  reference->sample_fmt = AV_SAMPLE_FMT_FLTP;
  reference->sample_rate = 48000;
  av_channel_layout_default(&reference->ch_layout, 2);
  reference->bit_rate = 128000;
  // Makes the encoder put its configuration into extradata when it opens, so the flag has to be
  // set before avcodec_open2().
  reference->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ASSERT_EQ(avcodec_open2(reference, codec, nullptr), 0);
  // Copied out, since freeing the context frees the extradata too.
  const base::Bytes extradata(reference->extradata, reference->extradata + reference->extradata_size);
  avcodec_free_context(&reference);

  const auto config = protocol::audioSpecificConfigFromCookie(cookie);
  ASSERT_TRUE(config);
  // The cookie has to carry the library's configuration byte for byte, as a decoder is set up from
  // it alone.
  EXPECT_EQ(*config, extradata);
  const auto info = protocol::parseAudioSpecificConfig(*config);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->objectType, 2);
  EXPECT_EQ(info->sampleRate, 48000u);
  EXPECT_EQ(info->channelConfiguration, 2);
}

// One capture layout: `name` becomes the end of the test's name, `input` is what is captured and
// `channels` is what the encoder puts out, which may be fewer.
struct LayoutCase {
  const char* name;
  PcmFormat input;
  int channels;
};

class FfmpegAacLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FfmpegAacLayoutTest, EveryBlockGivesAPacketThatDecodesToTheTone) {
  FfmpegAacEncoderFactory factory;
  const auto& c = GetParam();
  // The output rate equals the input rate, so the case with 44100 Hz runs without resampling.
  auto encoder = factory.create({c.input, c.channels, c.input.sampleRate, 128000});
  ASSERT_TRUE(encoder);
  std::int64_t start = 0;
  const auto packets = encodeSine(*encoder, c.input, 50, 1000, &start);
  // Checks each block by itself: an encoder that held back its first packets would fail here at
  // block 0.
  for (std::size_t i = 0; i < packets.size(); ++i) ASSERT_FALSE(packets[i].empty()) << "block " << i;
  const auto config = protocol::audioSpecificConfigFromCookie(encoder->magicCookie());
  ASSERT_TRUE(config);
  int decodedChannels = 0;
  const auto pcm = decode(*config, packets, &decodedChannels);
  EXPECT_EQ(decodedChannels, c.channels);
  // 50 blocks are 51200 frames; asking for 40960 leaves ten blocks for what the decoder holds
  // back. It also guarantees that the range below exists.
  ASSERT_GE(pcm.size(), 40u * 1024);
  // Blocks 10 to 39, 30720 samples or 0.64 s at 48 kHz, which keeps the codec's start-up out of
  // the measurement.
  const std::vector<float> middle(pcm.begin() + 10 * 1024, pcm.begin() + 40 * 1024);
  EXPECT_NEAR(testing::dominantFrequency(middle, c.input.sampleRate), 1000, 10);
}

// Covers both sample types, interleaved and planar buffers, a downmix from 6 to 2 channels and a
// second sample rate. The names may hold only letters, digits and underscores, as googletest
// builds test names from them.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FfmpegAacLayoutTest,
    ::testing::Values(LayoutCase{"StereoFloat", {48000, 2, PcmSampleFormat::float32, true}, 2},
                      LayoutCase{"MonoFloat", {48000, 1, PcmSampleFormat::float32, true}, 1},
                      LayoutCase{"SixChannelsDownmixed", {48000, 6, PcmSampleFormat::float32, true}, 2},
                      LayoutCase{"PlanarInt16At44100", {44100, 2, PcmSampleFormat::int16, false}, 2}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(FfmpegAacEncoderTest, ABitrateChangeTakesEffectOnTheRunningEncoder) {
  FfmpegAacEncoderFactory factory;
  const PcmFormat format{48000, 2, PcmSampleFormat::float32, true};
  auto encoder = factory.create({format, 2, 48000, 256000});
  ASSERT_TRUE(encoder);
  // Leaves out the first 20 packets, in which the rate may still be settling, and so needs more
  // than 20. With 120 blocks the mean is over 100 packets.
  auto meanBytes = [](const std::vector<base::Bytes>& packets) {
    double total = 0;
    for (std::size_t i = 20; i < packets.size(); ++i) total += static_cast<double>(packets[i].size());
    return total / static_cast<double>(packets.size() - 20);
  };
  std::int64_t start = 0;
  const double high = meanBytes(encodeSine(*encoder, format, 120, 1000, &start));
  // The same encoder and the same `start` go on, so the bitrate is the only thing that differs
  // between the two runs.
  encoder->setBitRate(32000);
  EXPECT_EQ(encoder->bitRate(), 32000);
  const double low = meanBytes(encodeSine(*encoder, format, 120, 1000, &start));
  // 256 kbit/s is about 683 bytes a packet, 32 kbit/s about 85.
  EXPECT_LT(low, high / 3) << high << " -> " << low;
}

// Each call spoils one part of a setting that works elsewhere in these tests: three output
// channels, no input channels, and a sample rate AAC has no place for. create() answers with an
// empty pointer.
TEST(FfmpegAacEncoderTest, UnsupportedSettingsMakeNoEncoder) {
  FfmpegAacEncoderFactory factory;
  EXPECT_FALSE(factory.create({{48000, 2, PcmSampleFormat::float32, true}, 3, 48000, 128000}));
  EXPECT_FALSE(factory.create({{48000, 0, PcmSampleFormat::float32, true}, 2, 48000, 128000}));
  EXPECT_FALSE(factory.create({{1234567, 2, PcmSampleFormat::float32, true}, 2, 1234567, 128000}));
}

}  // namespace
}  // namespace corvane::platform::media
