// PulseAudioCapture against a private PulseAudio daemon: it records what the
// default output plays (a 1 kHz tone from the daemon's sine module), follows
// the default output when it is switched, stamps slices on the host clock,
// and holds a recording stream on the server only while it runs.

#include "platform/linux/audio/pulse_audio_capture.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/linux/asio/asio_runtime.hpp"
#include "support/private_pulse_audio.hpp"
#include "support/tone.hpp"

namespace corvane::platform::audio {
namespace {

double hostNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Collects slices delivered on the capture queue.
struct Collector {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<AudioSlice> slices;
  std::vector<double> arrivals;

  void add(AudioSlice slice) {
    std::lock_guard lock(mutex);
    slices.push_back(std::move(slice));
    arrivals.push_back(hostNow());
    changed.notify_all();
  }
  // Waits until `frames` more frames arrived after the first `from` slices;
  // gives up after five seconds without a new slice (a null sink that had
  // rendered ahead before the capture lowered its latency stays quiet for
  // up to two).
  bool waitForFrames(std::size_t from, std::int64_t frames) {
    std::unique_lock lock(mutex);
    std::size_t seen = slices.size();
    for (;;) {
      std::int64_t have = 0;
      for (std::size_t i = from; i < slices.size(); ++i) have += static_cast<std::int64_t>(slices[i].frameCount());
      if (have >= frames) return true;
      if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return slices.size() != seen; })) return false;
      seen = slices.size();
    }
  }
  // The left channel of the slices from `from` on.
  std::vector<float> left(std::size_t from) {
    std::lock_guard lock(mutex);
    std::vector<float> out;
    for (std::size_t i = from; i < slices.size(); ++i) {
      const auto& s = slices[i];
      const auto& samples = std::get<std::vector<float>>(s.interleaved);
      for (std::size_t f = 0; f < s.frameCount(); ++f) out.push_back(samples[f * static_cast<std::size_t>(s.channelCount)]);
    }
    return out;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return slices.size();
  }
};

class PulseAudioCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulse_.available()) GTEST_SKIP() << pulse_.reason();
  }

  void start() {
    AudioCaptureHandlers handlers;
    handlers.onSlice = [this](AudioSlice s) { collector_.add(std::move(s)); };
    std::optional<AudioCaptureError> error{AudioCaptureError{"not completed"}};
    capture_.start(queue_, std::move(handlers), [&](std::optional<AudioCaptureError> e) { error = std::move(e); });
    ASSERT_EQ(error, std::nullopt);
  }

  testing::PrivatePulseAudio pulse_;
  asio::AsioRuntime runtime_{1};
  base::QueuePtr queue_ = runtime_.makeQueue("test.audio-capture");
  PulseAudioCapture capture_{pulse_.server()};
  Collector collector_;
};

TEST_F(PulseAudioCaptureTest, RecordsTheToneTheDefaultOutputPlaysStampedOnTheHostClock) {
  ASSERT_EQ(pulse_.recordingStreams(), 0);
  start();
  ASSERT_TRUE(pulse_.playSine(1000));
  ASSERT_TRUE(collector_.waitForFrames(0, 48000)) << "no audio arrived";
  EXPECT_EQ(pulse_.recordingStreams(), 1);
  {
    std::lock_guard lock(collector_.mutex);
    for (std::size_t i = 0; i < collector_.slices.size(); ++i) {
      const auto& s = collector_.slices[i];
      ASSERT_EQ(s.sampleRate, 48000);
      ASSERT_EQ(s.channelCount, 2);
      ASSERT_TRUE(std::holds_alternative<std::vector<float>>(s.interleaved));
      ASSERT_EQ(std::get<std::vector<float>>(s.interleaved).size() % 2, 0u);
      // Captured before it arrived, and not long before.
      EXPECT_LE(s.presentationTime, collector_.arrivals[i]);
      EXPECT_GT(s.presentationTime, collector_.arrivals[i] - 1.0);
    }
  }
  // Skip the first slices: the tone may start inside them.
  const auto samples = collector_.left(collector_.count() / 4);
  EXPECT_NEAR(testing::dominantFrequency(samples, 48000), 1000, 10);

  capture_.stop({});
  EXPECT_EQ(pulse_.recordingStreams(), 0) << "nothing listens after stop";
  const std::size_t atStop = collector_.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(collector_.count(), atStop) << "no slice is delivered after stop";
}

TEST_F(PulseAudioCaptureTest, FollowsTheDefaultOutputWhenTheUserSwitchesIt) {
  start();
  ASSERT_TRUE(pulse_.playSine(1000));
  ASSERT_TRUE(collector_.waitForFrames(0, 9600));
  ASSERT_TRUE(pulse_.switchDefaultTo("corvane_other"));
  ASSERT_TRUE(pulse_.pactl({"load-module", "module-sine", "sink=corvane_other", "frequency=440"}));
  // The capture moves to the new output's monitor: within ten seconds of
  // captured audio, a quarter second of it is the new tone.
  double heard = 0;
  for (int i = 0; i < 40 && heard != 440; ++i) {
    const std::size_t from = collector_.count();
    ASSERT_TRUE(collector_.waitForFrames(from, 12000)) << "audio stopped after the switch";
    heard = testing::dominantFrequency(collector_.left(from), 48000);
  }
  EXPECT_EQ(heard, 440);
  EXPECT_EQ(pulse_.recordingStreams(), 1) << "the old output's recording was closed";
  capture_.stop({});
}

TEST(PulseAudioCaptureWithoutServerTest, WaitsQuietlyForAServerAndStopsCleanly) {
  asio::AsioRuntime runtime{1};
  PulseAudioCapture capture{"unix:/nonexistent/corvane-no-server"};
  int slices = 0;
  AudioCaptureHandlers handlers;
  handlers.onSlice = [&](AudioSlice) { ++slices; };
  bool started = false;
  capture.start(runtime.makeQueue("test.audio"), std::move(handlers), [&](std::optional<AudioCaptureError> error) {
    started = !error;
  });
  ASSERT_TRUE(started);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int stopped = 0;
  capture.stop([&] { ++stopped; });
  capture.stop([&] { ++stopped; });
  EXPECT_EQ(stopped, 2);
  EXPECT_EQ(slices, 0);
}

}  // namespace
}  // namespace corvane::platform::audio
