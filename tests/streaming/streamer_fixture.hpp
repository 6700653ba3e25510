#pragma once

// A ScreenStreamer on the fake environment, with its callbacks recorded. The
// channel either finishes every packet at once or, when `stalled`, keeps the
// completions until the test releases them.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "platform/fake/fake_environment.hpp"
#include "streaming/screen_streamer.hpp"

namespace corvane::streaming::testing {

// A parsed kind-4 payload.
struct FramePacket {
  std::uint8_t flags = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t timestampMs = 0;
  std::optional<std::array<float, 4>> region;
  base::Bytes sample;
  bool keyframe() const { return flags & 1; }
};

std::optional<FramePacket> parseFramePacket(const base::SharedBuffer& payload);

struct SentPacket {
  std::uint8_t kind = 0;
  base::SharedBuffer payload;
  double at = 0;  // virtual uptime when it was handed over
};

class StreamerFixture : public ::testing::Test {
 protected:
  StreamerFixture();
  ~StreamerFixture() override;

  static protocol::StreamSettings settings(std::int64_t maxWidth = 1920, std::int64_t fps = 30,
                                           std::optional<protocol::StreamCodec> codec = std::nullopt);

  // Creates the streamer on the fixture's services (does not start it).
  std::shared_ptr<ScreenStreamer> make(const protocol::StreamSettings& settings);
  // Callbacks that record into the members below.
  StreamCallbacks recordingCallbacks();
  // Creates, starts and runs the start sequence.
  void startStreaming(const protocol::StreamSettings& settings);

  platform::fake::FakeCaptureStream& stream() { return *env.screenCapture->lastStream(); }
  platform::fake::FakeVideoEncoder& encoder() { return *env.videoEncoders->last(); }
  double now() { return env.runtime.now(); }
  void run() { env.runtime.runUntilIdle(); }

  // Delivers one complete frame presented now and runs what follows.
  void frame();

  // Finishes the oldest held packet completions (all by default).
  void releasePackets(std::size_t count = SIZE_MAX);

  std::vector<SentPacket> packetsOfKind(std::uint8_t kind) const;
  std::vector<FramePacket> framePackets() const;
  std::vector<std::uint8_t> kinds() const;

  platform::fake::FakeEnvironment env;
  // One set for the fixture, as the helper has: its stop jobs order streams.
  StreamerServices services = StreamerServices::from(env.environment);
  std::shared_ptr<ScreenStreamer> streamer;

  bool stalled = false;
  std::vector<SentPacket> packets;
  std::vector<ScreenStreamer::PacketCompletion> heldCompletions;
  std::vector<std::string> errors;
  int permissionDenied = 0;
  int started = 0;
  std::vector<protocol::StreamStats> stats;
};

}  // namespace corvane::streaming::testing
