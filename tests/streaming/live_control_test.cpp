// ScreenStreamer on a running stream: refinement, keyframe requests,
// settings updates, the viewport and the adaptive bitrate.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "streamer_fixture.hpp"

namespace corvane::streaming::testing {
namespace {

using platform::CaptureError;
using platform::Rect;
using protocol::StreamCodec;

// Helpers that send a change to the running streamer, run the queues until it has answered and
// fail the test if no answer came.
class LiveControlTest : public StreamerFixture {
 protected:
  // Runs update() and returns its answer.
  bool update(const protocol::StreamSettings& s) {
    // Optional, so that a missing answer can be told from a refusal.
    std::optional<bool> applied;
    streamer->update(s, [&](bool ok) { applied = ok; });
    run();
    EXPECT_TRUE(applied) << "update answers";
    return applied.value_or(false);
  }

  // An empty region ends the viewport. The streamer has to call back even when it ignores or
  // cannot apply the region.
  void applyRegion(std::optional<Rect> region) {
    bool done = false;
    streamer->applyRegion(region, [&] { done = true; });
    run();
    EXPECT_TRUE(done);
  }

  std::vector<std::int64_t> bitrates() const {
    std::vector<std::int64_t> out;
    // Only the latest encoder is read, so the list starts empty again after a rebuild. It holds
    // changes made in place, not the bitrate the encoder was created with.
    for (const auto& [bitrate, limit] : env.videoEncoders->last()->bitrateChanges) out.push_back(bitrate);
    return out;
  }
};

// ---------------------------------------------------------------------------
// Refinement

TEST_F(LiveControlTest, StillScreenIsReencodedOnADecayingScheduleWithIncreasingTimestamps) {
  startStreaming(settings());
  const double t0 = now();
  frame();
  env.runtime.advance(7.0);

  std::vector<double> at;
  for (const auto& p : packetsOfKind(4)) at.push_back(p.at - t0);
  // Delays between the steps are 0.25, 0.35, 0.8, 2.5 and 2.5 seconds, counted from the frame at
  // 0.
  const std::vector<double> expectedAt{0, 0.25, 0.6, 1.4, 3.9, 6.4};
  ASSERT_EQ(at.size(), expectedAt.size());
  for (std::size_t i = 0; i < at.size(); ++i) EXPECT_NEAR(at[i], expectedAt[i], 1e-9) << i;

  std::vector<std::uint64_t> timestamps;
  for (const auto& f : framePackets()) timestamps.push_back(f.timestampMs);
  // Re-encodes move the timeline by 15 ms each, however long the real pause was. That keeps
  // timestamps rising yet well behind the clock, so the next captured frame can use its true time.
  EXPECT_EQ(timestamps, (std::vector<std::uint64_t>{0, 15, 30, 45, 60, 75}));
  for (std::size_t i = 0; i < encoder().frames.size(); ++i) {
    EXPECT_NEAR(encoder().frames[i].presentationTime, t0 + 0.015 * static_cast<double>(i), 1e-9) << i;
    EXPECT_EQ(encoder().frames[i].buffer, encoder().frames[0].buffer) << "the same picture again";
  }

  // A new frame cancels the chain (its next step was due at 8.9 s) and
  // starts it again.
  const double t1 = now();
  frame();
  env.runtime.advance(0.3);
  auto frames = framePackets();
  ASSERT_EQ(frames.size(), 8u);
  // The new frame returns to capture time, 7 s after the first, and its own first refinement
  // follows 15 ms later.
  EXPECT_EQ(frames[6].timestampMs, 7000u);
  EXPECT_EQ(frames[7].timestampMs, 7015u);
  EXPECT_NEAR(packetsOfKind(4).back().at - t1, 0.25, 1e-9);
}

TEST_F(LiveControlTest, RefinementIsSkippedNotDroppedWhileTwoFramesAreInFlight) {
  stalled = true;
  startStreaming(settings());
  frame();
  // The second frame comes at 33 ms and restarts the schedule, so step 0 is due at 0.283 s and
  // step 1 at 0.633 s.
  env.runtime.advance(0.033);
  frame();
  env.runtime.advance(0.3);  // step 0 comes and goes
  EXPECT_EQ(encoder().frames.size(), 2u);

  // Frees the in-flight places; otherwise step 1 at 0.633 s would be skipped like step 0.
  releasePackets();
  env.runtime.advance(0.35);  // step 1 runs
  ASSERT_EQ(encoder().frames.size(), 3u);
  EXPECT_EQ(framePackets().back().timestampMs, 33u + 30u) << "the skipped step still moved the timeline";

  // The clock goes from 0.683 to 1.083 s, past the statistics tick at 1 s but short of refinement
  // step 2 at 1.433 s.
  env.runtime.advance(0.4);  // the tick: 2 sent, nothing dropped
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].sentFPS, 2);
  EXPECT_TRUE(bitrates().empty()) << "a skipped re-encode is not a drop";
}

// ---------------------------------------------------------------------------
// Keyframe requests

TEST_F(LiveControlTest, KeyframeRequestsAreRateLimitedAndAnsweredFromTheStillPicture) {
  startStreaming(settings());
  frame();
  // Counts the forced keyframes of the current encoder.
  const auto forced = [&] {
    int n = 0;
    for (const auto& f : encoder().frames) n += f.forceKeyframe ? 1 : 0;
    return n;
  };
  EXPECT_EQ(forced(), 1) << "the first frame of an encoder";

  env.runtime.advance(0.1);
  const auto sent = packets.size();
  // Honoured only 0.1 s after the first frame, so the keyframe that opens an encoder does not
  // start the rate limit.
  streamer->requestKeyframe();
  run();
  ASSERT_EQ(packets.size(), sent + 1) << "re-encoded at once";
  EXPECT_TRUE(framePackets().back().keyframe());

  env.runtime.advance(0.2);
  streamer->requestKeyframe();
  run();
  EXPECT_EQ(forced(), 2) << "0.2 s after the last honoured request";

  // The clock is now 0.45 s, 0.35 s after the honoured request. The forced re-encode took the
  // place of step 0, so the next step comes after the second delay.
  env.runtime.advance(0.15);  // refinement continues from step 1, not forced
  EXPECT_EQ(packets.size(), sent + 2);
  EXPECT_FALSE(framePackets().back().keyframe());
  // The same 0.35 s is also enough for the rate limit, so this request is honoured.
  streamer->requestKeyframe();
  run();
  EXPECT_EQ(forced(), 3);

  // Without a picture to re-encode, the next captured frame is the keyframe.
  applyRegion(std::nullopt);  // same size: no new encoder, last picture dropped
  // Long enough to be past the rate limit and past the first refinement delay.
  env.runtime.advance(0.5);
  const auto before = encoder().frames.size();
  streamer->requestKeyframe();
  run();
  // Nothing can be encoded yet, so the request is remembered and forces the next captured frame.
  EXPECT_EQ(encoder().frames.size(), before);
  frame();
  EXPECT_TRUE(encoder().frames.back().forceKeyframe);
}

// ---------------------------------------------------------------------------
// Settings updates

TEST_F(LiveControlTest, UpdateRefusesAnotherDisplayOrCodecAndAnythingBeforeCapture) {
  auto s = settings();
  streamer = make(s);
  EXPECT_FALSE(update(s)) << "not running yet";
  streamer->start(recordingCallbacks());
  run();

  struct Case {
    const char* name;
    std::optional<std::uint32_t> display;
    std::optional<StreamCodec> codec;
    bool applied;
  };
  // The comparison is made on what the settings resolve to: naming the main display or h264
  // explicitly matches the stream that left them unset, so those updates pass.
  const Case cases[] = {
      {"another display", 2, std::nullopt, false},
      {"another codec", std::nullopt, StreamCodec::hevc, false},
      {"jpeg", std::nullopt, StreamCodec::jpeg, false},
      {"the main display by id", 1, std::nullopt, true},
      {"h264 spelled out", std::nullopt, StreamCodec::h264, true},
  };
  for (const auto& c : cases) {
    auto next = settings();
    next.displayID = c.display;
    next.codec = c.codec;
    EXPECT_EQ(update(next), c.applied) << c.name;
  }
  streamer->stop();
  EXPECT_FALSE(update(s)) << "stopped";
}

TEST_F(LiveControlTest, UpdateRebuildsTheEncoderOnlyForSizeRateOrBitrate) {
  struct Case {
    const char* name;
    std::function<void(protocol::StreamSettings&)> change;
    bool rebuild;
  };
  // A width of 1921 leads to the same encoded size as 1920, so the encoder stays. An explicit 8000
  // kbps counts as a change although it equals the default.
  const Case cases[] = {
      {"quality", [](auto& s) { s.quality = 0.2; }, false},
      {"audio", [](auto& s) { s.streamAudio = true; }, false},
      {"maxWidth within the same size", [](auto& s) { s.maxWidth = 1921; }, false},
      {"maxWidth", [](auto& s) { s.maxWidth = 1280; }, true},
      {"fps", [](auto& s) { s.fps = 60; }, true},
      {"bitrate", [](auto& s) { s.bitrateKbps = 4000; }, true},
      {"bitrate spelled out as the default", [](auto& s) { s.bitrateKbps = 8000; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    started = 0;
    startStreaming(settings());
    frame();
    const auto encoders = env.videoEncoders->created.size();
    auto next = settings();
    c.change(next);
    EXPECT_TRUE(update(next));
    EXPECT_EQ(env.videoEncoders->created.size(), encoders + (c.rebuild ? 1 : 0));
    // One configuration from the start and one from the update, whether or not the encoder was
    // rebuilt.
    ASSERT_EQ(stream().configurations.size(), 2u) << "capture is always reconfigured";
    // Audio is switched on by the update itself, without restarting the stream.
    EXPECT_EQ(env.audioCapture->isRunning(), next.streamAudio.value_or(false));
    streamer->stop();
    run();
  }
}

TEST_F(LiveControlTest, RefusedCaptureConfigurationChangesNothing) {
  startStreaming(settings());
  // Stays set, so both the settings update and the viewport below are refused by the capture.
  stream().updateError = CaptureError{CaptureError::Kind::failed, "busy"};
  EXPECT_FALSE(update(settings(1280)));
  EXPECT_EQ(stream().configurations.size(), 1u);
  EXPECT_EQ(env.videoEncoders->created.size(), 1u);
  applyRegion(Rect{0, 0, 0.5, 0.5});
  EXPECT_EQ(env.videoEncoders->created.size(), 1u);
  frame();
  auto frames = framePackets();
  ASSERT_EQ(frames.size(), 1u);
  // Size and missing region show that the old state is still in force. Encoder and region may
  // change only after the capture has accepted its new configuration, or frames would be labelled
  // with an area they do not show.
  EXPECT_EQ(frames[0].width, 1920u);
  EXPECT_FALSE(frames[0].region);
}

TEST_F(LiveControlTest, BitrateUpdateRestartsTheControllerAtTheNewTarget) {
  stalled = true;
  startStreaming(settings());
  frame();
  frame();
  frame();  // dropped
  env.runtime.advance(1.0);
  // Two frames are in flight and the third is dropped: 1 of 3 is over 15 percent, so the default
  // 8,000,000 falls to 5,600,000.
  ASSERT_EQ(bitrates(), (std::vector<std::int64_t>{5'600'000}));

  auto next = settings();
  next.bitrateKbps = 6000;
  EXPECT_TRUE(update(next));
  EXPECT_EQ(encoder().propertySets.at(0).averageBitRate, 6'000'000);
  // The data limit is 0.375 bytes per bit of bitrate, one and a half times the average: 6,000,000
  // × 0.375 = 2,250,000.
  EXPECT_EQ(encoder().propertySets.at(0).dataRateLimit.bytes, 2'250'000);
  env.runtime.advance(1.0);
  ASSERT_EQ(stats.size(), 2u);
  // The report shows the new target, not a value derived from the 5,600 reached before the update.
  EXPECT_EQ(stats[1].bitrateKbps, 6000);
  EXPECT_EQ(stats[1].targetKbps, 6000);
}

TEST_F(LiveControlTest, FailedRebuildSendsJpegUntilTheNextRebuildSucceeds) {
  startStreaming(settings());
  frame();
  env.videoEncoders->unavailable = {platform::VideoCodec::h264, platform::VideoCodec::hevc};
  // The update still counts as applied, because the capture took it; only the encoder is lacking.
  EXPECT_TRUE(update(settings(1280)));
  // Counted after the update, so that only what the next frame causes is compared.
  const auto sent = packets.size();
  const auto reports = stats.size();
  frame();
  ASSERT_EQ(packets.size(), sent + 1);
  EXPECT_EQ(packets.back().kind, 2) << "the picture still reaches the phone";
  // The capture keeps its video pixel format, so the JPEG fallback has to accept nv12.
  EXPECT_EQ(env.jpegEncoder->calls().back().format, platform::PixelFormat::nv12);
  env.runtime.advance(3.0);
  EXPECT_EQ(packets.size(), sent + 1) << "no refinement without an encoder";
  EXPECT_EQ(stats.size(), reports) << "no statistics without an encoder";

  env.videoEncoders->unavailable.clear();
  EXPECT_TRUE(update(settings(1000)));
  frame();
  // The rebuilt encoder sends its parameter sets (kind 3) directly before its first frame (kind
  // 4).
  EXPECT_EQ(kinds().back(), 4);
  EXPECT_EQ(packets[packets.size() - 2].kind, 3);
  EXPECT_EQ(framePackets().back().width, 1000u);
}

// ---------------------------------------------------------------------------
// Viewport

TEST_F(LiveControlTest, NarrowViewportIsEncodedAtLeast320WideWithItsRegion) {
  startStreaming(settings(1920));
  frame();
  // Taken before the viewport changes and used below to stamp a frame that is already out of date.
  const double before = now();
  env.runtime.advance(0.01);
  applyRegion(Rect{0.45, 0.45, 0.1, 0.1});

  const auto& c = stream().configuration();
  EXPECT_EQ(c.width, 320) << "302 pixels of the display, scaled up";
  // 320 × 982 / 1512 is 207.8, which is cut to the even number 206.
  EXPECT_EQ(c.height, 206);
  EXPECT_EQ(c.pixelFormat, platform::PixelFormat::nv12);
  ASSERT_TRUE(c.sourceRect);
  // The source rectangle is in display points, the region in fractions: 0.45 × 1512 = 680.4 and
  // 0.1 × 1512 = 151.2. The encoded size comes from pixels instead, 0.1 × 3024 = 302.
  EXPECT_NEAR(c.sourceRect->x, 680.4, 1e-9);
  EXPECT_NEAR(c.sourceRect->y, 441.9, 1e-9);
  EXPECT_NEAR(c.sourceRect->width, 151.2, 1e-9);
  EXPECT_NEAR(c.sourceRect->height, 98.2, 1e-9);
  EXPECT_EQ(encoder().width, 320);
  EXPECT_EQ(encoder().height, 206);

  const auto sent = packets.size();
  stream().deliverFrameUnder(0, before);  // captured before the change
  run();
  EXPECT_EQ(packets.size(), sent);

  frame();
  ASSERT_EQ(packets.size(), sent + 2);
  EXPECT_EQ(packets[sent].kind, 3) << "a new encoder sends its parameter sets";
  auto f = framePackets().back();
  // Bit 0x01 marks the keyframe and 0x02 the region; the refinement below is no keyframe and keeps
  // only 0x02.
  EXPECT_EQ(f.flags, 0x03);
  EXPECT_EQ(f.width, 320u);
  EXPECT_EQ(f.height, 206u);
  // The timeline starts again with the new encoder.
  EXPECT_EQ(f.timestampMs, 0u);
  EXPECT_EQ(f.region, (std::array<float, 4>{0.45f, 0.45f, 0.1f, 0.1f}));
  env.runtime.advance(0.25);
  EXPECT_EQ(framePackets().back().flags, 0x02) << "refinement carries the region too";

  applyRegion(std::nullopt);
  // Without a source rectangle the whole display is captured again.
  EXPECT_FALSE(stream().configuration().sourceRect);
  EXPECT_EQ(encoder().width, 1920);
  frame();
  EXPECT_FALSE(framePackets().back().region);
}

TEST_F(LiveControlTest, ViewportLimitsAndClearing) {
  struct Case {
    const char* name;
    std::int64_t maxWidth;
    Rect region;
    int width;
    int height;
  };
  // The minimum of 320 does not override a smaller maxWidth, hence 200. Half the display is 0.5 ×
  // 3024 = 1512 pixels, under the limit of 1920, and its height 0.3 × 1964 = 589.2 becomes the
  // even 588. The whole display is scaled down from 3024 to 1920.
  const Case cases[] = {
      {"maxWidth below 320", 200, {0, 0, 0.1, 0.1}, 200, 128},
      {"half the display", 1920, {0.25, 0.25, 0.5, 0.3}, 1512, 588},
      {"whole display", 1920, {0, 0, 1, 1}, 1920, 1246},
  };
  for (const auto& c : cases) {
    started = 0;
    startStreaming(settings(c.maxWidth));
    applyRegion(c.region);
    EXPECT_EQ(stream().configuration().width, c.width) << c.name;
    EXPECT_EQ(stream().configuration().height, c.height) << c.name;
    streamer->stop();
    run();
  }

  // Clearing while no viewport is active still reconfigures the capture and
  // drops frames captured before it.
  started = 0;
  startStreaming(settings());
  const double before = now();
  env.runtime.advance(0.01);
  const auto encoders = env.videoEncoders->created.size();
  applyRegion(std::nullopt);
  // The capture is reconfigured although nothing in the picture changes; the frame stamped before
  // that moment is then dropped.
  EXPECT_EQ(stream().updateCalls, 1);
  EXPECT_EQ(env.videoEncoders->created.size(), encoders) << "same size: no new encoder";
  stream().deliverFrameUnder(0, before);
  run();
  EXPECT_TRUE(packetsOfKind(4).empty());
}

// A pan to a same-size area: the capture switched before the main queue
// heard of it. Frames taken under the new configuration say where they come
// from and are tagged with it; frames of the old one are dropped once the
// change is known, so old pixels are never drawn at the new place.
TEST_F(LiveControlTest, FramesCarryTheAreaTheCaptureReallyShowed) {
  startStreaming(settings(1920));
  applyRegion(Rect{0.1, 0.1, 0.3, 0.3});
  frame();
  ASSERT_EQ(framePackets().back().region, (std::array<float, 4>{0.1f, 0.1f, 0.3f, 0.3f}));
  // Position of the first area's configuration, needed below to deliver a late frame under it.
  const std::size_t first = stream().configurations.size() - 1;

  stream().holdUpdate = true;
  // Shared, because the callback is stored by the streamer and runs only after the held update has
  // completed.
  auto done = std::make_shared<bool>(false);
  streamer->applyRegion(Rect{0.5, 0.5, 0.3, 0.3}, [done] { *done = true; });
  run();
  ASSERT_TRUE(stream().completeUpdate());  // the capture applied it; main has not heard yet
  const auto sent = framePackets().size();
  // Delivered before the main queue has handled the completed update. The frame has to be tagged
  // from the configuration it was taken under, since the streamer's own region may still be the
  // old one.
  stream().deliverFrame(now());
  run();
  ASSERT_EQ(framePackets().size(), sent + 1);
  EXPECT_EQ(framePackets().back().region, (std::array<float, 4>{0.5f, 0.5f, 0.3f, 0.3f}));
  EXPECT_TRUE(*done);

  env.runtime.advance(0.01);
  // Its time is later than the change, so a check on time alone would let it through. It is
  // dropped because it belongs to the old configuration.
  stream().deliverFrameUnder(first, now());  // a late frame of the old area
  run();
  EXPECT_EQ(framePackets().size(), sent + 1);
}

TEST_F(LiveControlTest, UpdateEndsTheViewport) {
  startStreaming(settings());
  applyRegion(Rect{0.25, 0.25, 0.5, 0.5});
  frame();
  ASSERT_TRUE(framePackets().back().region);
  auto next = settings();
  next.quality = 0.5;
  EXPECT_TRUE(update(next));
  EXPECT_FALSE(stream().configuration().sourceRect);
  // Quality alone does not rebuild the encoder. Here the size also goes from 1512, half the
  // display, back to 1920, so a new encoder is needed.
  EXPECT_EQ(encoder().width, 1920) << "back to the whole display's size";
  frame();
  auto f = framePackets().back();
  EXPECT_FALSE(f.region);
  EXPECT_EQ(f.width, 1920u);
}

TEST_F(LiveControlTest, ViewportIsIgnoredForJpegStreams) {
  startStreaming(settings(1920, 30, StreamCodec::jpeg));
  applyRegion(Rect{0, 0, 0.5, 0.5});
  applyRegion(std::nullopt);
  // Neither setting nor clearing a region reaches the capture, yet both calls still answer, which
  // applyRegion() checks.
  EXPECT_EQ(stream().updateCalls, 0);
}

// ---------------------------------------------------------------------------
// Adaptive bitrate

TEST_F(LiveControlTest, BitrateLadderDownToTheFloorAndBackUp) {
  stalled = true;
  auto s = settings();
  s.bitrateKbps = 10'000;
  startStreaming(s);
  frame();
  frame();  // two in flight for good: every later frame is dropped
  // Each second has one dropped frame. The first tick sees 2 sent and 1 dropped, later ones only
  // the drop, so every tick is congestion.
  for (int second = 0; second < 6; ++second) {
    env.runtime.advance(0.5);
    frame();
    env.runtime.advance(0.5);
  }
  // Six ticks but five changes: the sixth finds the bitrate already at the floor and leaves the
  // encoder alone.
  EXPECT_EQ(bitrates(), (std::vector<std::int64_t>{7'000'000, 4'900'000, 3'430'000, 2'401'000, 2'000'000}));
  for (const auto& [bitrate, limit] : encoder().bitrateChanges) {
    // At 7,000,000 bits per second the limit is 2,625,000 bytes in each window of one second.
    EXPECT_EQ(limit, (platform::DataRateLimit{static_cast<std::int64_t>(bitrate * 0.375), 1.0}));
  }
  std::vector<std::int64_t> reported;
  for (const auto& st : stats) reported.push_back(st.bitrateKbps);
  EXPECT_EQ(reported, (std::vector<std::int64_t>{10'000, 7'000, 4'900, 3'430, 2'401, 2'000}))
      << "each report shows the bitrate before its tick's decision";
  EXPECT_EQ(stats.back().targetKbps, 10'000);
  EXPECT_EQ(stats.back().width, 1920);
  EXPECT_EQ(stats.back().height, 1246);

  // Idle seconds report nothing sent and change nothing.
  const auto ticks = stats.size();
  // No frames arrive, so nothing is sent or dropped, and such a second counts neither as
  // congestion nor as clean.
  env.runtime.advance(5.0);
  EXPECT_EQ(stats.size(), ticks + 5);
  EXPECT_EQ(stats.back().sentFPS, 0);
  EXPECT_EQ(bitrates().size(), 5u);

  // The channel recovers: one step up after every three clean seconds.
  stalled = false;
  releasePackets();
  // Nine raises of three seconds each need about 27 seconds. The limit of 40 ends the loop if the
  // bitrate stops rising, so the comparison fails instead of the test hanging.
  for (int second = 0; second < 40 && bitrates().back() < 10'000'000; ++second) {
    frame();
    env.runtime.advance(1.0);
  }
  const auto all = bitrates();
  // The first five entries are the way down. No rebuild took place, so all changes are in the same
  // encoder's list.
  EXPECT_EQ(std::vector<std::int64_t>(all.begin() + 5, all.end()),
            (std::vector<std::int64_t>{2'400'000, 2'880'000, 3'456'000, 4'147'200, 4'976'640, 5'971'968, 7'166'361,
                                       8'599'633, 10'000'000}));
}

}  // namespace
}  // namespace corvane::streaming::testing
