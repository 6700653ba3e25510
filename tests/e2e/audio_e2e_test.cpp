// System audio as a user hears it: a private PulseAudio daemon plays a 1 kHz
// tone into its null sink (the computer's default output), the real helper
// streams with streamAudio to corvane-phone record --audio, and the recording
// must decode with ffmpeg to that tone, with packet timestamps 0, 21, 43, ...
// The sound server itself tells whether the helper listens: a recording
// stream exists while audio is streamed and never otherwise.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "helper_process.hpp"
#include "support/private_pulse_audio.hpp"
#include "support/tone.hpp"
#include "support/x_test_display.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HelperProcess;
using testing::PrivatePulseAudio;
using testing::XTestDisplay;
namespace fs = std::filesystem;
using testing::field;

// The file decoded by ffmpeg to 48 kHz mono float.
std::vector<float> decodeWithFfmpeg(const std::string& path) {
  std::vector<float> samples;
  const std::string command = "ffmpeg -nostdin -v error -i '" + path + "' -f f32le -ac 1 -ar 48000 - 2>/dev/null";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    float chunk[4096];
    while (std::size_t n = std::fread(chunk, sizeof(float), 4096, pipe)) samples.insert(samples.end(), chunk, chunk + n);
    ::pclose(pipe);
  }
  return samples;
}

class AudioE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access(testing::helperExecutable().c_str(), X_OK) != 0 ||
        ::access(testing::phoneExecutable().c_str(), X_OK) != 0) {
      return;
    }
    pulse_ = new PrivatePulseAudio();
    if (!pulse_->available()) return;
    std::string error;
    display_ = XTestDisplay::xvfb(640, 360, &error).release();
    if (!display_) return;
    std::vector<std::string> environment = pulse_->environment();
    environment.push_back("DISPLAY=" + display_->name());
    helper_ = new HelperProcess(std::string(), environment);
    if (auto url = helper_->waitForPairingURL()) url_ = *url;
  }
  static void TearDownTestSuite() {
    delete helper_;
    helper_ = nullptr;
    delete display_;
    display_ = nullptr;
    delete pulse_;
    pulse_ = nullptr;
  }

  void SetUp() override {
    if (pulse_ && !pulse_->available()) GTEST_SKIP() << pulse_->reason();
    if (!display_ || !helper_) GTEST_SKIP() << "build corvane-helper and corvane-phone, and install Xvfb";
    ASSERT_FALSE(url_.empty()) << "the helper printed no pairing URL";
    std::string pattern = (fs::temp_directory_path() / "corvane-audio-e2e-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // Lines of the recording's log that hold `what`.
  static int loggedLines(const std::string& log, const std::string& what) {
    int count = 0;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) count += line.find(what) != std::string::npos ? 1 : 0;
    return count;
  }

  // Runs a recording (logging to `log`) until the log holds `lines` lines
  // with `what`, polling the server's recording streams meanwhile; the
  // summary line, and the most streams seen. A recording that stops making
  // progress for 30 s is stopped too.
  std::string recordWatching(std::vector<std::string> arguments, const std::string& log, const std::string& what,
                             int lines, int* mostStreams) {
    arguments.insert(arguments.begin(), "record");
    arguments.insert(arguments.end(), {"--seconds", "600", "--frame-log", log});
    auto phone = testing::startPhone(url_, std::move(arguments));
    *mostStreams = 0;
    std::string last;
    bool stopped = false;
    int seen = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;) {
      if (auto line = phone->readLine(200ms)) {
        last = *line;
        continue;
      }
      *mostStreams = std::max(*mostStreams, pulse_->recordingStreams());
      if (phone->wait(0ms)) break;
      const int now = loggedLines(log, "Ms\"");
      if (now > seen) {
        seen = now;
        lastProgress = std::chrono::steady_clock::now();
      }
      if (!stopped && (loggedLines(log, what) >= lines || std::chrono::steady_clock::now() - lastProgress > 30s)) {
        stopped = true;
        phone->signal(SIGINT);
      }
    }
    while (auto line = phone->readLine(1s)) last = *line;
    EXPECT_EQ(phone->wait(10s), 0) << phone->drainStderr();
    return last;
  }

  // Waits until the helper no longer records; it stops when the stream ends.
  static int recordingStreamsAfterStop() {
    int streams = pulse_->recordingStreams();
    for (int i = 0; i < 50 && streams != 0; ++i) {
      std::this_thread::sleep_for(100ms);
      streams = pulse_->recordingStreams();
    }
    return streams;
  }

  static inline PrivatePulseAudio* pulse_ = nullptr;
  static inline XTestDisplay* display_ = nullptr;
  static inline HelperProcess* helper_ = nullptr;
  static inline std::string url_;
  std::string dir_;
};

TEST_F(AudioE2ETest, APhoneHearsTheToneTheComputerPlaysOnAMillisecondTimeline) {
  const auto sine = pulse_->playSine(1000);
  ASSERT_TRUE(sine);
  const std::string audio = dir_ + "/audio.aac";
  int mostStreams = 0;
  // About three seconds of sound.
  const std::string summary =
      recordWatching({"--codec", "h264", "--max-width", "640", "--audio", audio, "--out", dir_ + "/video.h264"},
                     dir_ + "/log.jsonl", "audioArrivalMs", 140, &mostStreams);
  pulse_->unload(*sine);
  EXPECT_EQ(mostStreams, 1) << "one recording stream while audio is streamed";
  EXPECT_EQ(recordingStreamsAfterStop(), 0) << "the helper stops listening with the stream";

  EXPECT_EQ(field(summary, "audioConfigPackets"), 1) << summary;
  EXPECT_EQ(field(summary, "audioSampleRate"), 48000) << summary;
  EXPECT_EQ(field(summary, "audioChannels"), 2) << summary;
  EXPECT_GE(field(summary, "audioPackets"), 50) << summary;
  EXPECT_NE(summary.find("\"audioFirstTimestampsMs\":[0,21,43,64,85,107,128,149]"), std::string::npos) << summary;
  EXPECT_NEAR(field(summary, "audioStepP50Ms"), 21.5, 0.5) << summary;

  const auto pcm = decodeWithFfmpeg(audio);
  ASSERT_GE(pcm.size(), 48000u) << "the recording decodes to at least a second of sound";
  const std::vector<float> tail(pcm.end() - 24000, pcm.end());
  EXPECT_NEAR(testing::dominantFrequency(tail, 48000), 1000, 10);
}

TEST_F(AudioE2ETest, AStreamWithoutAudioOpensNoRecordingStream) {
  int mostStreams = -1;
  const std::string summary =
      recordWatching({"--codec", "h264", "--max-width", "640", "--out", dir_ + "/video.h264"}, dir_ + "/log.jsonl",
                     "\"arrivalMs\"", 3, &mostStreams);
  EXPECT_EQ(mostStreams, 0);
  EXPECT_EQ(field(summary, "audioPackets"), 0) << summary;
  EXPECT_GT(field(summary, "frames"), 0) << summary;
}

}  // namespace
}  // namespace corvane
