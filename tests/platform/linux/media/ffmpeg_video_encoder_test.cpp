// The libavcodec encoder sessions, checked from the outside: the stream they
// produce decodes with ffprobe/ffmpeg with the profile, size and BT.709
// metadata asked for; samples are length-prefixed NAL units without
// parameter sets, and parameter sets come with keyframes; keyframes appear
// when forced, on the first frame and after the maximum keyframe duration
// and nowhere else; a bitrate change reaches a running session without a
// keyframe (H.264) or at the next due keyframe (HEVC); invalidation answers
// every accepted frame.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <ostream>
#include <sstream>

#include "base/bytes.hpp"
#include "platform/linux/media/ffmpeg_video_encoder.hpp"

namespace corvane::platform {
namespace {

struct Output {
  int status = 0;
  bool dropped = false;
  bool replaced = false;
  bool keyframe = false;
  std::vector<std::vector<std::uint8_t>> parameterSets;
  std::vector<std::uint8_t> data;
};

// Collects handler calls from the encoder's output thread. The handler keeps
// the collected state alive, so an encoder that outlives the collector (its
// thread still finishing a frame) writes into live memory.
class Collector {
 public:
  EncodeOutputHandler handler() {
    return [state = state_](const EncodedOutput& out) {
      Output o;
      o.status = out.status;
      o.dropped = out.frameDropped;
      o.replaced = out.replaced;
      if (out.sample) {
        o.keyframe = out.sample->keyframe;
        for (auto set : out.sample->parameterSets) o.parameterSets.emplace_back(set.begin(), set.end());
        o.data.assign(out.sample->data.begin(), out.sample->data.end());
      }
      std::lock_guard lock(state->mutex);
      state->outputs.push_back(std::move(o));
      state->changed.notify_all();
    };
  }
  // Waits until `n` outputs arrived, or until none arrived for 30 s (a
  // slow machine keeps making progress; a stuck encoder does not).
  std::vector<Output> waitFor(std::size_t n) {
    std::unique_lock lock(state_->mutex);
    std::size_t seen = state_->outputs.size();
    while (state_->outputs.size() < n) {
      state_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state_->outputs.size() != seen; });
      if (state_->outputs.size() == seen) break;
      seen = state_->outputs.size();
    }
    return state_->outputs;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Output> outputs;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A busy synthetic screen: a gradient, a moving bar and noise that changes
// every frame, so that the encoder has real work and sizes follow bitrate.
PixelBufferPtr makeFrame(int width, int height, int index, bool noisy = true) {
  auto buffer = PixelBuffer::allocate(width, height, PixelFormat::nv12);
  const auto& y = buffer->plane(0);
  const auto& uv = buffer->plane(1);
  std::uint32_t seed = static_cast<std::uint32_t>(index) * 2654435761u + 1;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      seed = seed * 1664525u + 1013904223u;
      int v = (col + row + index * 4) & 0xff;
      if (((col + index * 8) % width) < 40) v = 235;
      if (noisy) v = (v + static_cast<int>(seed >> 28)) & 0xff;
      y.data[static_cast<std::size_t>(row) * y.bytesPerRow + static_cast<std::size_t>(col)] =
          static_cast<std::uint8_t>(std::clamp(v, 16, 235));
    }
  }
  for (int row = 0; row < uv.height; ++row) {
    for (int col = 0; col < uv.width; ++col) {
      uv.data[static_cast<std::size_t>(row) * uv.bytesPerRow + static_cast<std::size_t>(col) * 2] =
          static_cast<std::uint8_t>(128 + ((col + index) % 32) - 16);
      uv.data[static_cast<std::size_t>(row) * uv.bytesPerRow + static_cast<std::size_t>(col) * 2 + 1] =
          static_cast<std::uint8_t>(128 + ((row + index) % 32) - 16);
    }
  }
  return buffer;
}

VideoEncoderProperties properties(VideoCodec codec, std::int64_t bitrate = 4'000'000) {
  VideoEncoderProperties p;
  p.profile = codec == VideoCodec::hevc ? VideoEncoderProperties::Profile::hevcMain
                                        : VideoEncoderProperties::Profile::h264High;
  p.maxKeyFrameInterval = 1000;
  p.maxKeyFrameIntervalDuration = 3.0;
  p.expectedFrameRate = 30;
  p.averageBitRate = bitrate;
  p.dataRateLimit = {static_cast<std::int64_t>(bitrate * 0.125 * 3.0), 1.0};
  return p;
}

int nalType(const std::vector<std::uint8_t>& nal, VideoCodec codec) {
  return codec == VideoCodec::h264 ? (nal[0] & 0x1f) : ((nal[0] >> 1) & 0x3f);
}

// Splits a length-prefixed sample; fails the test when the lengths do not
// tile the sample exactly.
std::vector<std::vector<std::uint8_t>> nalUnits(const std::vector<std::uint8_t>& sample) {
  std::vector<std::vector<std::uint8_t>> units;
  std::size_t at = 0;
  while (at + 4 <= sample.size()) {
    const std::uint32_t n = base::getU32(sample.data() + at);
    at += 4;
    if (n == 0 || at + n > sample.size()) break;
    units.emplace_back(sample.begin() + static_cast<std::ptrdiff_t>(at), sample.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  EXPECT_EQ(at, sample.size()) << "NAL lengths must cover the sample exactly";
  return units;
}

// Rebuilds the Annex-B elementary stream a phone would feed its decoder.
std::string writeAnnexB(const std::vector<Output>& outputs, const std::string& name) {
  const auto path = (std::filesystem::temp_directory_path() / name).string();
  std::ofstream out(path, std::ios::binary);
  const char startCode[4] = {0, 0, 0, 1};
  for (const auto& o : outputs) {
    if (o.keyframe) {
      for (const auto& set : o.parameterSets) {
        out.write(startCode, 4);
        out.write(reinterpret_cast<const char*>(set.data()), static_cast<std::streamsize>(set.size()));
      }
    }
    for (const auto& nal : nalUnits(o.data)) {
      out.write(startCode, 4);
      out.write(reinterpret_cast<const char*>(nal.data()), static_cast<std::streamsize>(nal.size()));
    }
  }
  return path;
}

std::string runCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  pclose(pipe);
  return output;
}

std::map<std::string, std::string> probe(const std::string& path) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(runCommand(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,profile,width,height,color_primaries,color_transfer,color_space,nb_read_frames "
      "-of default=noprint_wrappers=1 '" + path + "'"));
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

std::vector<Output> encodeFrames(VideoEncoder& encoder, Collector& collector, int count, int width, int height,
                                 const std::function<double(int)>& timeOf = {},
                                 const std::function<bool(int)>& forceAt = {}) {
  for (int i = 0; i < count; ++i) {
    const double t = timeOf ? timeOf(i) : 100.0 + i / 30.0;
    EXPECT_EQ(encoder.encode(makeFrame(width, height, i), t, forceAt && forceAt(i), collector.handler()), 0);
  }
  return collector.waitFor(static_cast<std::size_t>(count));
}

struct CodecCase {
  VideoCodec codec;
  const char* codecName;
  const char* profile;
  std::vector<int> parameterSetTypes;
  std::vector<int> keyframeSliceTypes;
};

void PrintTo(const CodecCase& c, std::ostream* out) { *out << c.codecName; }

class FfmpegEncoderTest : public ::testing::TestWithParam<CodecCase> {
 protected:
  VideoEncoderPtr make(int width, int height, std::int64_t bitrate = 4'000'000) {
    auto encoder = factory_.create(GetParam().codec, width, height);
    if (encoder) {
      encoder->setProperties(properties(GetParam().codec, bitrate));
      encoder->prepareToEncodeFrames();
    }
    return encoder;
  }
  platform::media::FfmpegVideoEncoderFactory factory_;
};

TEST_P(FfmpegEncoderTest, ProducesADecodableStreamWithItsProfileSizeAndBt709Metadata) {
  auto encoder = make(320, 240);
  ASSERT_TRUE(encoder);
  Collector collector;
  const auto outputs = encodeFrames(*encoder, collector, 30, 320, 240);
  ASSERT_EQ(outputs.size(), 30u);
  for (const auto& o : outputs) ASSERT_EQ(o.status, 0);
  const auto path = writeAnnexB(outputs, std::string("corvane-encoder-test.") + GetParam().codecName);
  const auto fields = probe(path);
  EXPECT_EQ(fields.at("codec_name"), GetParam().codecName);
  EXPECT_EQ(fields.at("profile"), GetParam().profile);
  EXPECT_EQ(fields.at("width"), "320");
  EXPECT_EQ(fields.at("height"), "240");
  EXPECT_EQ(fields.at("color_primaries"), "bt709");
  EXPECT_EQ(fields.at("color_transfer"), "bt709");
  EXPECT_EQ(fields.at("color_space"), "bt709");
  EXPECT_EQ(fields.at("nb_read_frames"), "30");
  EXPECT_EQ(runCommand("ffmpeg -v error -i '" + path + "' -f null - 2>&1"), "") << "decoder errors";
  std::filesystem::remove(path);
}

TEST_P(FfmpegEncoderTest, SamplesAreLengthPrefixedAndKeyframesComeWithTheirParameterSets) {
  auto encoder = make(320, 240);
  ASSERT_TRUE(encoder);
  Collector collector;
  // Frame 0 is a keyframe by nature, 10 because it is forced, 20 because the
  // previous keyframe is more than 3 s older; nothing else.
  auto timeOf = [](int i) { return 100.0 + i / 30.0 + (i >= 20 ? 3.0 : 0.0); };
  const auto outputs = encodeFrames(*encoder, collector, 30, 320, 240, timeOf, [](int i) { return i == 10; });
  ASSERT_EQ(outputs.size(), 30u);
  const VideoCodec codec = GetParam().codec;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const auto& o = outputs[i];
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.keyframe, i == 0 || i == 10 || i == 20);
    bool hasKeySlice = false;
    for (const auto& nal : nalUnits(o.data)) {
      const int type = nalType(nal, codec);
      for (int setType : GetParam().parameterSetTypes) EXPECT_NE(type, setType) << "parameter set inside a sample";
      for (int keyType : GetParam().keyframeSliceTypes) hasKeySlice = hasKeySlice || type == keyType;
    }
    EXPECT_EQ(hasKeySlice, o.keyframe);
    if (o.keyframe) {
      ASSERT_EQ(o.parameterSets.size(), GetParam().parameterSetTypes.size());
      for (std::size_t s = 0; s < o.parameterSets.size(); ++s) {
        ASSERT_FALSE(o.parameterSets[s].empty());
        EXPECT_EQ(nalType(o.parameterSets[s], codec), GetParam().parameterSetTypes[s]);
      }
    }
  }
}

TEST_P(FfmpegEncoderTest, ABitrateChangeReachesTheRunningSessionWithoutAnExtraKeyframe) {
  auto encoder = make(640, 360, 6'000'000);
  ASSERT_TRUE(encoder);
  Collector collector;
  auto timeOf = [](int i) { return 100.0 + i / 30.0; };
  // 3 s at the high rate, then the low rate for 4 s: the H.264 session
  // reconfigures in place; HEVC takes the new rate at its next keyframe,
  // due 3 s after the first.
  for (int i = 0; i < 90; ++i) encoder->encode(makeFrame(640, 360, i), timeOf(i), false, collector.handler());
  collector.waitFor(90);
  encoder->setBitrate(600'000, {static_cast<std::int64_t>(600'000 * 0.125 * 3.0), 1.0});
  for (int i = 90; i < 210; ++i) encoder->encode(makeFrame(640, 360, i), timeOf(i), false, collector.handler());
  const auto outputs = collector.waitFor(210);
  ASSERT_EQ(outputs.size(), 210u);
  std::vector<int> keyframes;
  for (int i = 0; i < 210; ++i) {
    if (outputs[static_cast<std::size_t>(i)].keyframe) keyframes.push_back(i);
  }
  // Only the periodic keyframes (every 3 s at most): 0 and 90 or so, 180.
  for (int k : keyframes) EXPECT_TRUE(k == 0 || (k >= 88 && k <= 91) || (k >= 178 && k <= 181)) << k;
  auto meanSize = [&](int from, int to) {
    double sum = 0;
    for (int i = from; i < to; ++i) sum += static_cast<double>(outputs[static_cast<std::size_t>(i)].data.size());
    return sum / (to - from);
  };
  const double before = meanSize(30, 88);
  const double after = meanSize(120, 178);
  EXPECT_LT(after * 2, before) << "before " << before << " bytes a frame, after " << after;
}

TEST_P(FfmpegEncoderTest, InvalidationAnswersEveryAcceptedFrameOnceAndRefusesNewOnes) {
  auto encoder = make(320, 240);
  ASSERT_TRUE(encoder);
  Collector collector;
  // The first frame's handler holds the output thread until the session is
  // invalidated, so the later frames are still queued at that moment.
  std::promise<void> invalidated;
  auto gate = invalidated.get_future().share();
  auto first = collector.handler();
  ASSERT_EQ(encoder->encode(makeFrame(320, 240, 0), 100, false,
                            [first, gate](const EncodedOutput& out) {
                              gate.wait();
                              first(out);
                            }),
            0);
  for (int i = 1; i < 12; ++i) {
    ASSERT_EQ(encoder->encode(makeFrame(320, 240, i), 100 + i / 30.0, false, collector.handler()), 0);
  }
  encoder->invalidate();
  encoder->invalidate();
  invalidated.set_value();
  const auto outputs = collector.waitFor(12);
  ASSERT_EQ(outputs.size(), 12u);
  EXPECT_EQ(outputs[0].status, 0);
  for (std::size_t i = 1; i < outputs.size(); ++i) EXPECT_NE(outputs[i].status, 0) << i;
  int calls = 0;
  EXPECT_NE(encoder->encode(makeFrame(320, 240, 99), 200, false, [&](const EncodedOutput&) { ++calls; }), 0);
  encoder.reset();
  EXPECT_EQ(calls, 0);
}

TEST_P(FfmpegEncoderTest, AFreshFrameReplacesTheOneWaitingBehindABusyEncoder) {
  auto encoder = make(320, 240);
  ASSERT_TRUE(encoder);
  Collector collector;
  // Nothing waits yet: no replacement, and the handler never runs.
  int refusedCalls = 0;
  EXPECT_NE(encoder->replacePending(makeFrame(320, 240, 0), 99, false, [&](const EncodedOutput&) { ++refusedCalls; }),
            0);
  // The first frame's handler holds the output thread, so what follows waits.
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto first = collector.handler();
  ASSERT_EQ(encoder->encode(makeFrame(320, 240, 0), 100, false,
                            [first, gate](const EncodedOutput& out) {
                              gate.wait();
                              first(out);
                            }),
            0);
  // A forced keyframe waits, then is replaced twice: answered at once, and
  // the newest frame keeps the keyframe request.
  int replacedCalls = 0;
  auto countReplaced = [&](const EncodedOutput& out) {
    EXPECT_TRUE(out.frameDropped && out.replaced && !out.sample);
    ++replacedCalls;
  };
  ASSERT_EQ(encoder->encode(makeFrame(320, 240, 1), 100.033, true, countReplaced), 0);
  ASSERT_EQ(encoder->replacePending(makeFrame(320, 240, 2), 100.066, false, countReplaced), 0);
  EXPECT_EQ(replacedCalls, 1);
  ASSERT_EQ(encoder->replacePending(makeFrame(320, 240, 3), 100.1, false, collector.handler()), 0);
  EXPECT_EQ(replacedCalls, 2);
  release.set_value();
  const auto outputs = collector.waitFor(2);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].status, 0);
  EXPECT_TRUE(outputs[0].keyframe);
  EXPECT_EQ(outputs[1].status, 0);
  EXPECT_FALSE(outputs[1].dropped || outputs[1].replaced);
  EXPECT_TRUE(outputs[1].keyframe) << "the replaced frame's keyframe request carries over";
  encoder.reset();
  EXPECT_EQ(refusedCalls, 0);
}

TEST_P(FfmpegEncoderTest, RefusesFramesThatDoNotMatchTheSession) {
  auto encoder = make(320, 240);
  ASSERT_TRUE(encoder);
  Collector collector;
  encoder->encode(PixelBuffer::allocate(160, 120, PixelFormat::nv12), 100, false, collector.handler());
  encoder->encode(PixelBuffer::allocate(320, 240, PixelFormat::bgra), 100.1, false, collector.handler());
  encoder->encode(makeFrame(320, 240, 0), 100.2, false, collector.handler());
  const auto outputs = collector.waitFor(3);
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_NE(outputs[0].status, 0);
  EXPECT_NE(outputs[1].status, 0);
  EXPECT_EQ(outputs[2].status, 0);
  EXPECT_TRUE(outputs[2].keyframe);
}

INSTANTIATE_TEST_SUITE_P(Codecs, FfmpegEncoderTest,
                         ::testing::Values(CodecCase{VideoCodec::h264, "h264", "High", {7, 8}, {5}},
                                           CodecCase{VideoCodec::hevc, "hevc", "Main", {32, 33, 34}, {19, 20}}),
                         [](const auto& testInfo) { return std::string(testInfo.param.codecName); });

TEST(FfmpegEncoderFactoryTest, RefusesSizesTheEncodersCannotTake) {
  platform::media::FfmpegVideoEncoderFactory factory;
  EXPECT_FALSE(factory.create(VideoCodec::h264, 321, 240));
  EXPECT_FALSE(factory.create(VideoCodec::h264, 0, 240));
  EXPECT_TRUE(factory.create(VideoCodec::h264, 2, 2));
}

// What the factory accepts must be what the encoder really opens: a session
// it hands out encodes its first frame, and a size it refuses is one the
// library would refuse too (so the caller's fallback to H.264 is taken).
TEST(FfmpegEncoderFactoryTest, AcceptsExactlyTheSizesTheEncoderOpens) {
  platform::media::FfmpegVideoEncoderFactory factory;
  struct Case {
    VideoCodec codec;
    int width, height;
    bool opens;
  };
  const Case cases[] = {
      {VideoCodec::hevc, 1000, 14, false}, {VideoCodec::hevc, 14, 1000, false}, {VideoCodec::hevc, 16, 16, true},
      {VideoCodec::hevc, 1000, 16, true},  {VideoCodec::hevc, 18, 18, true},    {VideoCodec::h264, 1000, 14, true},
      {VideoCodec::h264, 2, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                 (c.codec == VideoCodec::hevc ? " hevc" : " h264"));
    auto encoder = factory.create(c.codec, c.width, c.height);
    ASSERT_EQ(encoder != nullptr, c.opens);
    if (!encoder) continue;
    VideoEncoderProperties properties;
    properties.averageBitRate = 1'000'000;
    if (c.codec == VideoCodec::hevc) properties.profile = VideoEncoderProperties::Profile::hevcMain;
    encoder->setProperties(properties);
    encoder->prepareToEncodeFrames();
    Collector collector;
    ASSERT_EQ(encoder->encode(makeFrame(c.width, c.height, 0), 100.0, true, collector.handler()), 0);
    const auto outputs = collector.waitFor(1);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].status, 0);
  }
}

}  // namespace
}  // namespace corvane::platform
