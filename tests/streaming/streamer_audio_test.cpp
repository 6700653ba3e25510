// System audio in a running stream: capture only while streamAudio is on,
// kind 6/7 packets through the streamer's onPacket with the channel's
// back-pressure, bitrate changes in place, audio stopped with the stream,
// capture that fails or ends leaves the stream silent.

#include <gtest/gtest.h>

#include "platform/fake/fake_audio_capture.hpp"
#include "streamer_fixture.hpp"

namespace corvane::streaming::testing {
namespace {

class StreamerAudioTest : public StreamerFixture {
 protected:
  static protocol::StreamSettings withAudio(std::optional<std::int64_t> kbps = std::nullopt) {
    auto s = settings();
    s.streamAudio = true;
    s.audioBitrateKbps = kbps;
    return s;
  }
  // Returns what the completion reported, or false if it did not run before the runtime went idle.
  // The completion writes to a local by reference, so run() has to come before the return.
  bool update(const protocol::StreamSettings& s) {
    bool applied = false;
    streamer->update(s, [&](bool ok) { applied = ok; });
    run();
    return applied;
  }
  // deliver() hands the slice over and run() lets the streamer handle it. A test that needs a
  // slice still pending calls deliver() alone.
  void playAudio(std::int64_t frames) {
    env.audioCapture->deliver(platform::fake::makeAudioSlice(frames));
    run();
  }
};

TEST_F(StreamerAudioTest, AudioIsCapturedAndEncodedOnlyWhileStreamAudioIsOn) {
  startStreaming(settings());
  EXPECT_EQ(env.audioCapture->starts, 0) << "nothing listens without streamAudio";

  ASSERT_TRUE(update(withAudio()));
  ASSERT_TRUE(env.audioCapture->isRunning());
  playAudio(2048);
  // 2048 frames make two blocks of 1024, hence two kind 7 packets, with a single kind 6 packet for
  // the encoder's configuration.
  EXPECT_EQ(packetsOfKind(6).size(), 1u);
  EXPECT_EQ(packetsOfKind(7).size(), 2u);
  EXPECT_EQ(env.aacEncoders->requests.at(0).bitRate, 128000);

  // Only the bitrate: changed in place, no new configuration.
  ASSERT_TRUE(update(withAudio(64)));
  // The first encoder itself shows the new rate, and the kind 6 count below stays at 1, so the
  // listener's decoder setup remains valid across the change.
  EXPECT_EQ(env.aacEncoders->created.at(0)->bitRate, 64000);
  playAudio(1024);
  EXPECT_EQ(packetsOfKind(6).size(), 1u);
  EXPECT_EQ(packetsOfKind(7).size(), 3u);
  EXPECT_EQ(env.audioCapture->starts, 1);

  ASSERT_TRUE(update(settings()));
  EXPECT_FALSE(env.audioCapture->isRunning());
  EXPECT_TRUE(env.aacEncoders->created.at(0)->destroyed);
}

TEST_F(StreamerAudioTest, AudioStopsWithTheStreamAndALateSliceSendsNothing) {
  // 16 kbps is below the audio floor, so the encoder is asked for 32000 bits per second.
  startStreaming(withAudio(16));
  ASSERT_TRUE(env.audioCapture->isRunning());
  playAudio(1024);
  EXPECT_EQ(env.aacEncoders->requests.at(0).bitRate, 32000);
  const std::size_t sent = packets.size();
  // Captured just before the stop, handled after it.
  env.audioCapture->deliver(platform::fake::makeAudioSlice(4096));
  // No run() between the delivery and this call: draining the queues first would encode the slice
  // before the stop and miss the case under test.
  streamer->stop();
  run();
  EXPECT_FALSE(env.audioCapture->isRunning());
  EXPECT_EQ(env.audioCapture->stops, 1);
  EXPECT_EQ(packets.size(), sent);
}

TEST_F(StreamerAudioTest, StopAndWaitFinishesAfterTheAudioCaptureStopped) {
  startStreaming(withAudio());
  bool done = false;
  // The capture state is checked inside the completion because after run() it would be stopped in
  // either order. The check of done below proves that this body ran at all.
  streamer->stopAndWait([&] {
    done = true;
    EXPECT_FALSE(env.audioCapture->isRunning());
  });
  run();
  EXPECT_TRUE(done);
  EXPECT_EQ(env.audioCapture->stops, 1);
}

TEST_F(StreamerAudioTest, CaptureThatFailsOrEndsLeavesThePictureGoingAndTheNextRequestRetries) {
  // Set before the start, so the very first capture attempt fails while startStreaming() still
  // expects the stream to come up.
  env.audioCapture->startError = platform::AudioCaptureError{"no sound server"};
  startStreaming(withAudio());
  playAudio(2048);
  EXPECT_TRUE(packetsOfKind(6).empty());
  // Either outcome is accepted: no encoder was made, or the one made was torn down again. The
  // empty check comes first so that at(0) is not reached on an empty list.
  EXPECT_TRUE(env.aacEncoders->created.empty() || env.aacEncoders->created.at(0)->destroyed);

  env.audioCapture->startError.reset();
  ASSERT_TRUE(update(withAudio(64)));
  ASSERT_TRUE(env.audioCapture->isRunning());
  playAudio(1024);
  // One block from 1024 frames: the 2048 frames played while capture had failed were not kept for
  // later.
  EXPECT_EQ(packetsOfKind(7).size(), 1u);

  env.audioCapture->simulateStop(platform::AudioCaptureError{"sound server went away"});
  run();
  EXPECT_TRUE(env.aacEncoders->created.back()->destroyed);
  ASSERT_TRUE(update(withAudio(96)));
  EXPECT_TRUE(env.audioCapture->isRunning()) << "audio wanted again after it ended";
  // The failed start counts too: one failure, one retry, one restart after the capture ended.
  EXPECT_EQ(env.audioCapture->starts, 3);
}

TEST_F(StreamerAudioTest, ASlowChannelHoldsAtMostSixAudioPackets) {
  startStreaming(withAudio());
  // Set after the start so that the packets of the start sequence complete at once and do not take
  // up places in the audio limit.
  stalled = true;
  playAudio(8 * 1024);
  EXPECT_EQ(packetsOfKind(7).size(), 6u);
  releasePackets();
  playAudio(1024);
  const auto audio = packetsOfKind(7);
  ASSERT_EQ(audio.size(), 7u);
  // The ninth block has index 8 and starts at 8 * 1024 / 48 = 170.67 ms, rounded to 171. Had the
  // two dropped blocks not advanced the clock, it would carry 6 * 1024 / 48 = 128.
  EXPECT_EQ(base::getU64(audio.back().payload.data()), 171u) << "blocks 6 and 7 were skipped: a gap, not a shift";
}

}  // namespace
}  // namespace corvane::streaming::testing
