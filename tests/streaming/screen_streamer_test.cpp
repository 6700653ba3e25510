// ScreenStreamer: start and stop, packets, admission, encoder failures and
// the JPEG paths.

#include "streaming/screen_streamer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "streamer_fixture.hpp"
#include "streaming/video_packets.hpp"

namespace corvane::streaming::testing {
namespace {

using base::Bytes;
using platform::CaptureError;
using platform::fake::FakeJpegEncoder;
using platform::fake::FakeVideoEncoder;
using protocol::StreamCodec;

// Expected when the user's refusal (userDeclined) ends a start, whether it comes from the content
// query or from the start of capture. It stands in place of the error's own description.
constexpr char kResetText[] =
    "Screen Recording needs a reset for Corvane Helper. Open its menu window on the computer and click Reset.";

class ScreenStreamerTest : public StreamerFixture {};

// Packet kinds in these tests: 2 is a JPEG picture, 3 H.264 parameter sets, 4 a video frame, 5
// HEVC parameter sets.
TEST_F(ScreenStreamerTest, ParameterSetsThenKeyframeAtZeroFirstAndAfterEveryRebuild) {
  startStreaming(settings(1920));
  EXPECT_EQ(stream().display.id, 1u);
  EXPECT_EQ(stream().configuration().width, 1920);
  EXPECT_EQ(stream().configuration().height, 1246);
  EXPECT_EQ(stream().configuration().pixelFormat, platform::PixelFormat::nv12);
  ASSERT_EQ(encoder().propertySets.size(), 1u);
  EXPECT_TRUE(encoder().prepared);

  frame();
  env.runtime.advance(0.033);
  frame();
  ASSERT_EQ(kinds(), (std::vector<std::uint8_t>{3, 4, 4}));
  // Each parameter set follows its length in two bytes, high byte first: 00 04 precedes the four
  // bytes that begin with 0x67, and again the four that begin with 0x68.
  EXPECT_EQ(packets[0].payload.toBytes(), (Bytes{0x00, 0x04, 0x67, 0x64, 0x00, 0x28, 0x00, 0x04, 0x68, 0xEE, 0x3C, 0x80}));
  auto frames = framePackets();
  EXPECT_EQ(frames[0].flags, 0x01);
  EXPECT_EQ(frames[0].width, 1920u);
  EXPECT_EQ(frames[0].height, 1246u);
  // Timestamps count from the encoder's first frame, so that one is at 0 and the frame captured
  // 0.033 s later is at 33.
  EXPECT_EQ(frames[0].timestampMs, 0u);
  EXPECT_EQ(frames[0].sample, FakeVideoEncoder::sampleFor(0, true)) << "the sample travels unchanged";
  EXPECT_EQ(frames[1].flags, 0x00);
  EXPECT_EQ(frames[1].timestampMs, 33u);
  for (const auto& p : packets) EXPECT_EQ(p.payload.headroom(), kPacketHeadroom);

  // A smaller maxWidth rebuilds the encoder: new parameter sets (although
  // their bytes did not change) and a new timeline from 0.
  bool applied = false;
  // The answer to update() comes through the callback, so run() has to come before applied is
  // checked.
  streamer->update(settings(1280), [&](bool ok) { applied = ok; });
  run();
  ASSERT_TRUE(applied);
  ASSERT_EQ(env.videoEncoders->created.size(), 2u);
  EXPECT_TRUE(env.videoEncoders->created[0]->invalidated);
  // encoder() now means the rebuilt encoder. The old one stays in created, which is why its
  // invalidated flag can still be read above.
  EXPECT_EQ(encoder().width, 1280);
  EXPECT_EQ(encoder().height, 830);
  env.runtime.advance(0.033);
  frame();
  ASSERT_EQ(kinds(), (std::vector<std::uint8_t>{3, 4, 4, 3, 4}));
  frames = framePackets();
  EXPECT_EQ(frames[2].flags, 0x01);
  EXPECT_EQ(frames[2].width, 1280u);
  EXPECT_EQ(frames[2].height, 830u);
  EXPECT_EQ(frames[2].timestampMs, 0u);
}

// Sent parameter sets are compared by content with the previous ones. A keyframe alone is no
// reason to repeat them, unlike a rebuilt encoder, which sends them even when the bytes are equal.
TEST_F(ScreenStreamerTest, ParameterSetsAreResentOnlyWhenTheyChange) {
  startStreaming(settings());
  frame();
  streamer->requestKeyframe();
  run();  // a keyframe re-encoded from the still picture, same parameter sets
  // Changes the second set without rebuilding the encoder, so that the next keyframe has something
  // new to announce.
  encoder().parameterSets[1] = {0x68, 0x01};
  env.runtime.advance(0.5);
  streamer->requestKeyframe();
  run();
  // Kind 3 stands at index 0 and index 4: once for the first frame and once after the change. The
  // keyframe requested in between, with equal sets, went out without one.
  EXPECT_EQ(kinds(), (std::vector<std::uint8_t>{3, 4, 4, 4, 3, 4}));
  EXPECT_EQ(packets[4].payload.toBytes(), (Bytes{0x00, 0x04, 0x67, 0x64, 0x00, 0x28, 0x00, 0x02, 0x68, 0x01}));
}

// HEVC falls back to H.264, and H.264 to JPEG. attempts lists the encoder creations in order, so a
// fallback shows as a second entry and the plain cases show that no needless attempt is made.
TEST_F(ScreenStreamerTest, CodecChoiceAndFallBack) {
  struct Case {
    const char* name;
    std::optional<StreamCodec> codec;
    std::set<platform::VideoCodec> unavailable;
    std::vector<platform::VideoCodec> attempts;
    std::uint8_t parameterKind;  // 0: JPEG stream
    // Compared with the codec in the statistics. The row with parameterKind 0 never reaches that
    // check, because a JPEG stream produces no statistics.
    StreamCodec reported;
  };
  using platform::VideoCodec;
  const Case cases[] = {
      {"hevc", StreamCodec::hevc, {}, {VideoCodec::hevc}, 5, StreamCodec::hevc},
      {"hevc unavailable", StreamCodec::hevc, {VideoCodec::hevc}, {VideoCodec::hevc, VideoCodec::h264}, 3,
       StreamCodec::h264},
      {"h264 by default", std::nullopt, {}, {VideoCodec::h264}, 3, StreamCodec::h264},
      {"no encoder at all", StreamCodec::hevc, {VideoCodec::hevc, VideoCodec::h264},
       {VideoCodec::hevc, VideoCodec::h264}, 0, StreamCodec::h264},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so what the previous case recorded has to go before the next
    // streamer starts. Otherwise old attempts and packets would be compared with this case's
    // expectations.
    env.videoEncoders->unavailable = c.unavailable;
    env.videoEncoders->attempts.clear();
    packets.clear();
    stats.clear();
    started = 0;
    startStreaming(settings(1920, 30, c.codec));
    std::vector<VideoCodec> attempts;
    for (const auto& a : env.videoEncoders->attempts) attempts.push_back(a.codec);
    EXPECT_EQ(attempts, c.attempts);
    frame();
    env.runtime.advance(1.0);
    if (c.parameterKind == 0) {
      EXPECT_EQ(stream().configuration().pixelFormat, platform::PixelFormat::bgra);
      EXPECT_EQ(kinds(), (std::vector<std::uint8_t>{2})) << "a silent JPEG stream, without refinement";
      EXPECT_TRUE(stats.empty()) << "JPEG streams have no statistics";
    } else {
      // At least two, not exactly two: during the second that has just passed, refinement may add
      // frames after the first one.
      ASSERT_GE(packets.size(), 2u);
      EXPECT_EQ(packets[0].kind, c.parameterKind);
      EXPECT_EQ(packets[1].kind, 4);
      if (c.parameterKind == 5) {
        // The HEVC payload opens with the number of sets. The H.264 payload has no such byte and
        // starts directly with the first length.
        EXPECT_EQ(packets[0].payload.data()[0], 3) << "VPS, SPS and PPS";
      }
      // Statistics come once a second, so advancing by 1.0 yields one entry.
      ASSERT_EQ(stats.size(), 1u);
      EXPECT_EQ(stats[0].codec, c.reported);
    }
    // The stop has to finish within the case, since a new start waits until the previous capture
    // has stopped.
    streamer->stop();
    run();
  }
}

// The frame rate is held between 5 and 60. The keyframe interval is three seconds' worth of
// frames, but not less than 60.
TEST_F(ScreenStreamerTest, FrameRateSetsCaptureIntervalAndKeyframeInterval) {
  struct Case {
    std::int64_t fps;
    double interval;
    int keyframeInterval;
  };
  // 0 counts as 5, and 90 as 60. For the keyframe interval, 19 gives 57 and is raised to 60, 20
  // gives exactly 60, 30 gives 90, and 90, cut to 60, gives 180.
  const Case cases[] = {{0, 1.0 / 5, 60}, {19, 1.0 / 19, 60}, {20, 1.0 / 20, 60}, {30, 1.0 / 30, 90},
                        {90, 1.0 / 60, 180}};
  for (const auto& c : cases) {
    started = 0;
    startStreaming(settings(1920, c.fps));
    EXPECT_DOUBLE_EQ(stream().configuration().minimumFrameInterval, c.interval) << c.fps;
    EXPECT_EQ(encoder().propertySets.at(0).maxKeyFrameInterval, c.keyframeInterval) << c.fps;
    streamer->stop();
    run();
  }
}

TEST_F(ScreenStreamerTest, StalledChannelDropsAndCountsNewFramesThenResumesWithoutKeyframe) {
  // While stalled is set, sent packets are not released, so a frame's slot stays taken although
  // its encoding has finished. releasePackets() below gives the slots back.
  stalled = true;
  startStreaming(settings());
  frame();
  env.runtime.advance(0.033);
  frame();
  ASSERT_EQ(encoder().frames.size(), 2u);
  // These frames end about 0.2 s after the first, well before the one-second tick, so drops and
  // sent frames fall into the same statistics period.
  for (int i = 0; i < 5; ++i) {
    env.runtime.advance(0.033);
    frame();
  }
  EXPECT_EQ(encoder().frames.size(), 2u) << "a third frame is dropped, never queued";

  // The tick sees 2 sent and 5 dropped: congestion. Refinement meanwhile is
  // skipped, not counted.
  env.runtime.advance(1.0);
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(stats[0].sentFPS, 2);
  // One change in the period: five drops lead to one reduction, not one for each dropped frame.
  ASSERT_EQ(encoder().bitrateChanges.size(), 1u);
  EXPECT_EQ(encoder().bitrateChanges[0].first, 5'600'000);
  EXPECT_EQ(encoder().frames.size(), 2u);

  releasePackets();
  frame();
  ASSERT_EQ(encoder().frames.size(), 3u);
  // The dropped frames never reached the encoder, so its chain of frames has no gap and the next
  // one can build on the last encoded picture.
  EXPECT_FALSE(encoder().frames[2].forceKeyframe) << "no keyframe is forced after a stall";
  EXPECT_FALSE(framePackets().back().keyframe());
}

TEST_F(ScreenStreamerTest, BusyEncoderEncodesTheNewestFrameInsteadOfAnOlderWaitingOne) {
  // Without a queue for automatic completion, the fake encoder holds its outputs until the test
  // completes them. This keeps it busy.
  env.videoEncoders->autoCompleteQueue = nullptr;
  startStreaming(settings());
  // Lets this encoder swap a waiting frame for a newer one. In the stalled test above, a third
  // frame was dropped instead.
  encoder().replaces = true;
  frame();
  env.runtime.advance(0.033);
  frame();
  ASSERT_EQ(encoder().frames.size(), 2u);
  // The encoder is still busy: each new frame takes the waiting one's place.
  for (int i = 0; i < 3; ++i) {
    env.runtime.advance(0.033);
    frame();
  }
  ASSERT_EQ(encoder().frames.size(), 5u);
  // Frame 0 is being encoded and frame 1 waits. Frame 2 replaces 1, 3 replaces 2 and 4 replaces 3,
  // which leaves 0 and 4 pending.
  EXPECT_EQ(encoder().frames[1].replacedBy, 2u);
  EXPECT_EQ(encoder().frames[3].replacedBy, 4u);
  EXPECT_EQ(encoder().pendingCount(), 2u) << "still two frames in flight";
  EXPECT_FALSE(encoder().frames[4].forceKeyframe) << "a replaced frame costs no keyframe";

  // Counted as before: two sent, three dropped.
  env.runtime.advance(1.0);
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(stats[0].sentFPS, 2);

  encoder().completeAll();
  run();
  const auto sent = framePackets();
  ASSERT_EQ(sent.size(), 2u);
  // Four steps of 33 ms make 132. A timestamp of 33 would mean that the picture which waited first
  // was sent instead of the newest.
  EXPECT_EQ(sent[1].timestampMs, 132u) << "the newest picture, captured 4 frames after the first";
  EXPECT_FALSE(sent[1].keyframe());
  frame();
  ASSERT_EQ(encoder().frames.size(), 6u);
  EXPECT_FALSE(encoder().frames[5].forceKeyframe);
}

// Each way in which a frame can fail must give its slot back, or the stream would stall after two
// failures. The table also fixes which failures make the next frame a keyframe.
TEST_F(ScreenStreamerTest, EncoderFailuresReleaseTheSlot) {
  enum class Failure { refused, failed, dropped, noSample, unreadable };
  struct Case {
    const char* name;
    Failure failure;
    bool forcesKeyframe;
  };
  const Case cases[] = {
      {"encode call refused", Failure::refused, true},
      {"encoder reports failure", Failure::failed, true},
      {"encoder dropped the frame", Failure::dropped, true},
      {"no sample", Failure::noSample, true},
      {"unreadable bytes", Failure::unreadable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.videoEncoders->autoCompleteQueue = nullptr;
    started = 0;
    packets.clear();
    startStreaming(settings());
    // The first frame succeeds, since it is a keyframe in any case. Only on a later frame does
    // forceKeyframe show the effect of the failure.
    frame();
    encoder().completeNext();

    encoder().encodeStatus = c.failure == Failure::refused ? -1 : 0;
    frame();
    encoder().encodeStatus = 0;
    // Taken after the failing call, so that the index of the next frame is right whether or not
    // the refused frame was recorded.
    const auto accepted = encoder().frames.size();
    switch (c.failure) {
      case Failure::refused:
        break;
      case Failure::failed:
        encoder().failNext(-1);
        break;
      case Failure::dropped:
        encoder().dropNext();
        break;
      case Failure::noSample:
        // An output without a sample. The unreadable case below differs in that a sample is
        // present but has no content.
        encoder().completeNextWith({});
        break;
      case Failure::unreadable: {
        platform::EncodedOutput out;
        out.sample = platform::EncodedSample{};
        encoder().completeNextWith(out);
        break;
      }
    }
    run();
    EXPECT_EQ(kinds(), (std::vector<std::uint8_t>{3, 4})) << "nothing sent for the failed frame";

    // Nothing completes these two, so both stay in flight. If the failed frame still held its
    // slot, the second would not reach the encoder.
    frame();
    frame();
    ASSERT_EQ(encoder().frames.size(), accepted + 2) << "the slot came back: two frames fit in flight again";
    EXPECT_EQ(encoder().frames[accepted].forceKeyframe, c.forcesKeyframe);
    // The forced keyframe is requested once: the first frame after the failure uses the request
    // up.
    EXPECT_FALSE(encoder().frames[accepted + 1].forceKeyframe);
    streamer->stop();
    run();
  }
}

TEST_F(ScreenStreamerTest, StartFailuresReportTheirTexts) {
  const CaptureError declined{CaptureError::Kind::userDeclined, "The user declined TCCs"};
  const CaptureError boom{CaptureError::Kind::failed, "boom"};
  struct Case {
    const char* name;
    std::function<void(platform::fake::FakeScreenCapture&)> script;
    std::vector<std::string> errors;
    int permissionDenied;
    // Tells how far the start got. The query for content and the choice of a display come before
    // the encoder is created; making the stream and starting capture come after it, so failures
    // there must also invalidate the encoder.
    bool encoderTornDown;
  };
  const Case cases[] = {
      {"content declined", [&](auto& c) { c.contentError = declined; }, {kResetText}, 1, false},
      {"content failed", [&](auto& c) { c.contentError = boom; }, {"Screen stream failed to start: boom"}, 0, false},
      {"no display", [](auto& c) { c.displays.clear(); }, {"No display available to stream."}, 0, false},
      {"outputs refused", [&](auto& c) { c.makeStreamError = boom; }, {"Screen stream failed to start: boom"}, 0,
       true},
      {"capture declined",
       [](auto& c) { c.holdStreamStart = true; },
       {kResetText},
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& capture = *env.screenCapture;
    // Assigning a fresh fake clears the errors, displays and streams of the previous case, while
    // the object that the environment points to stays the same.
    capture = platform::fake::FakeScreenCapture{};
    errors.clear();
    permissionDenied = 0;
    started = 0;
    env.videoEncoders->created.clear();
    c.script(capture);
    streamer = make(settings());
    streamer->start(recordingCallbacks());
    run();
    // Here the call to start capture goes through and the refusal arrives later, with its
    // completion.
    if (capture.holdStreamStart) {
      ASSERT_TRUE(capture.lastStream()->completeStart(declined));
      run();
    }
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(permissionDenied, c.permissionDenied);
    EXPECT_EQ(started, 0);
    if (c.encoderTornDown) {
      ASSERT_EQ(env.videoEncoders->created.size(), 1u);
      EXPECT_TRUE(encoder().invalidated);
    } else {
      EXPECT_TRUE(env.videoEncoders->created.empty());
    }
    streamer->stop();
    run();
  }
}

TEST_F(ScreenStreamerTest, DisplayChoiceAndPixelWidth) {
  auto& capture = *env.screenCapture;
  capture.mainDisplay = 2;
  // Each entry has the id, width and height in points, and the width in pixels where a mode is
  // known. Display 2 is 3024 pixels wide and is cut to 1920; display 9 has 1600 and keeps it.
  capture.displays = {{5, 1000, 500, std::nullopt, ""}, {2, 1512, 982, 3024, ""}, {9, 800, 600, 1600, ""}};
  struct Case {
    std::optional<std::uint32_t> wanted;
    std::uint32_t chosen;
    int width;
  };
  const Case cases[] = {
      {9, 9, 1600},             // the wanted display
      {std::nullopt, 2, 1920},  // absent: the main display
      {44, 2, 1920},            // gone: the main display
      {5, 5, 1920},             // no mode: twice the width in points (2000), capped by maxWidth
  };
  for (const auto& c : cases) {
    started = 0;
    auto s = settings(1920);
    s.displayID = c.wanted;
    startStreaming(s);
    EXPECT_EQ(stream().display.id, c.chosen);
    EXPECT_EQ(stream().configuration().width, c.width);
    streamer->stop();
    run();
  }
  capture.mainDisplay = 77;  // the main display is not capturable: the first one
  started = 0;
  startStreaming(settings(1920));
  // First means first in the list, not the lowest id: 5 is listed before 2.
  EXPECT_EQ(stream().display.id, 5u);
}

TEST_F(ScreenStreamerTest, SystemStopIsReportedUntilTheStreamerIsStopped) {
  startStreaming(settings());
  // Once the stream is running, a refusal keeps its own description after the prefix, without the
  // reset text, but still calls permissionDenied. The second error shows that reporting goes on
  // after the first.
  stream().stopWithError({CaptureError::Kind::userDeclined, "declined"});
  stream().stopWithError({CaptureError::Kind::failed, "display gone"});
  EXPECT_EQ(permissionDenied, 1);
  EXPECT_EQ(errors, (std::vector<std::string>{"Screen stream stopped: declined", "Screen stream stopped: display gone"}));
  // There is no run() before the next error: the callbacks must be silent as soon as stop()
  // returns.
  streamer->stop();
  stream().stopWithError({CaptureError::Kind::userDeclined, "declined"});
  EXPECT_EQ(permissionDenied, 1);
  EXPECT_EQ(errors.size(), 2u);
}

TEST_F(ScreenStreamerTest, StoppedWhileStartWaitsForCaptureCallsNothing) {
  // Holds the completion of the capture start, so that stop() falls between the request and its
  // answer.
  env.screenCapture->holdStreamStart = true;
  streamer = make(settings());
  streamer->start(recordingCallbacks());
  run();
  ASSERT_TRUE(stream().hasHeldStart());
  streamer->stop();
  run();
  EXPECT_EQ(stream().stopCalls, 0) << "capture cannot be stopped before it started";
  ASSERT_TRUE(stream().completeStart());
  run();
  EXPECT_EQ(stream().stopCalls, 1) << "stopped as soon as it has started";
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(permissionDenied, 0);
  EXPECT_TRUE(encoder().invalidated);
  EXPECT_TRUE(packets.empty());
}

TEST_F(ScreenStreamerTest, NewStartWaitsUntilThePreviousCaptureHasStopped) {
  startStreaming(settings());
  // Keeps the first streamer alive when the member is overwritten below, so the new start waits
  // for its stop() and not for its destruction.
  auto first = streamer;
  stream().holdStop = true;
  first->stop();
  run();
  ASSERT_TRUE(stream().hasHeldStop());

  started = 0;
  streamer = make(settings());
  streamer->start(recordingCallbacks());
  run();
  // The single query is the first streamer's. The wait therefore holds between separate streamer
  // objects and comes before the new one asks for content.
  EXPECT_EQ(env.screenCapture->contentQueries, 1) << "the new start waits";
  ASSERT_TRUE(env.screenCapture->streams[0]->completeStop());
  run();
  EXPECT_EQ(env.screenCapture->contentQueries, 2);
  EXPECT_EQ(started, 1);
}

TEST_F(ScreenStreamerTest, StopAndWaitCompletesAfterCaptureStoppedAndCleanUpRan) {
  startStreaming(settings());
  frame();
  stream().holdStop = true;
  bool done = false;
  streamer->stopAndWait([&] { done = true; });
  run();
  EXPECT_FALSE(done);
  // The encoder is kept until capture has really stopped; clean-up and the callback come after
  // that.
  EXPECT_FALSE(encoder().invalidated);
  stream().completeStop();
  run();
  EXPECT_TRUE(done);
  EXPECT_TRUE(encoder().invalidated);

  // Before start there is no capture to wait for.
  auto idle = make(settings());
  bool idleDone = false;
  idle->stopAndWait([&] { idleDone = true; });
  run();
  EXPECT_TRUE(idleDone);
}

TEST_F(ScreenStreamerTest, NothingIsCalledAfterStop) {
  env.videoEncoders->autoCompleteQueue = nullptr;
  startStreaming(settings());
  frame();
  auto& session = encoder();
  const auto sent = packets.size();
  streamer->stop();
  // Without a run() since stop(), the output arrives while the stop is still being carried out.
  session.completeNext();  // the output arrives after stop
  run();
  // Long enough for several statistics ticks, had the timer survived.
  env.runtime.advance(5.0);
  EXPECT_EQ(packets.size(), sent);
  EXPECT_TRUE(stats.empty());
  EXPECT_TRUE(session.invalidated);
  EXPECT_EQ(stream().stopCalls, 1);
  streamer->start(recordingCallbacks());  // never restarted
  run();
  // Still the query of the first start: a stopped streamer ignores start(), so a caller needs a
  // new object.
  EXPECT_EQ(env.screenCapture->contentQueries, 1);
}

TEST_F(ScreenStreamerTest, DestructionCancelsEverything) {
  startStreaming(settings());
  frame();
  // The reference outlives the streamer because the fake keeps the encoders it created.
  auto& session = encoder();
  const auto sent = packets.size();
  streamer.reset();
  run();
  EXPECT_TRUE(session.invalidated);
  EXPECT_EQ(env.runtime.pendingCount(), 0u) << "no refinement step or bitrate tick left";
  env.runtime.advance(5.0);
  EXPECT_EQ(packets.size(), sent);
}

TEST_F(ScreenStreamerTest, JpegStreamsSendEachFrameAtTheCurrentQuality) {
  // Keeps the slots of sent packets taken, which the limit of two in flight further down depends
  // on.
  stalled = true;
  startStreaming(settings(1920, 30, StreamCodec::jpeg));
  EXPECT_TRUE(env.videoEncoders->attempts.empty());
  EXPECT_EQ(stream().configuration().pixelFormat, platform::PixelFormat::bgra);
  frame();
  ASSERT_EQ(kinds(), (std::vector<std::uint8_t>{2}));
  EXPECT_EQ(packets[0].payload.toBytes(), FakeJpegEncoder::fileFor(1920, 1246, 0.7));
  EXPECT_EQ(packets[0].payload.headroom(), kPacketHeadroom);

  auto s = settings(1920, 30, StreamCodec::jpeg);
  s.quality = 0.4;
  bool applied = false;
  streamer->update(s, [&](bool ok) { applied = ok; });
  run();
  EXPECT_TRUE(applied);
  frame();
  ASSERT_EQ(packets.size(), 2u);
  // A change of quality applies from the next frame.
  EXPECT_EQ(packets[1].payload.toBytes(), FakeJpegEncoder::fileFor(1920, 1246, 0.4)) << "new quality at once";
  frame();
  EXPECT_EQ(packets.size(), 2u) << "two in flight";
  env.runtime.advance(3.0);
  EXPECT_EQ(packets.size(), 2u) << "no refinement for JPEG";

  releasePackets();
  env.jpegEncoder->fail = true;
  for (int i = 0; i < 4; ++i) frame();
  // Two calls from before and four failures. If a failure kept its slot, only two of the four
  // frames would reach the encoder. The frame refused above while two were in flight is not among
  // the calls.
  EXPECT_EQ(env.jpegEncoder->calls().size(), 2u + 4u) << "a failed JPEG releases its slot at once";
}

}  // namespace
}  // namespace corvane::streaming::testing
