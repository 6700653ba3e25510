/*
 * Drives a ScreenStreamer through the fake environment and records what it reports, so tests can
 * inspect packets after the fact. Work moves only when the virtual runtime is run: the helpers
 * that start, deliver a frame or release packets each end with run(), so their effects are
 * recorded when they return. Packets go into one list in arrival order, and the query helpers
 * filter or parse copies of it.
 */
#include "streamer_fixture.hpp"

#include <bit>

namespace corvane::streaming::testing {

std::optional<FramePacket> parseFramePacket(const base::SharedBuffer& payload) {
  const auto* p = payload.data();
  // 17 is the fixed header: 1 flag byte, 4 for width, 4 for height and 8 for the timestamp. A
  // payload of exactly 17 bytes parses with an empty sample.
  if (payload.size() < 17) return std::nullopt;
  FramePacket f;
  f.flags = p[0];
  f.width = base::getU32(p + 1);
  f.height = base::getU32(p + 5);
  f.timestampMs = base::getU64(p + 9);
  std::size_t offset = 17;
  // Bit 1 announces four 4-byte floats after the header, moving the sample to 17 + 16 = 33. The
  // size is checked again before they are read.
  if (f.flags & 2) {
    if (payload.size() < 33) return std::nullopt;
    std::array<float, 4> r{};
    for (int i = 0; i < 4; ++i) r[static_cast<std::size_t>(i)] = std::bit_cast<float>(base::getU32(p + 17 + 4 * i));
    f.region = r;
    offset = 33;
  }
  f.sample.assign(p + offset, p + payload.size());
  return f;
}

StreamerFixture::StreamerFixture() {
  // Encoders answer on their own queue, like a real encoder's output thread.
  env.videoEncoders->autoCompleteQueue = env.runtime.makeQueue("encoder-output");
}

// Members die in reverse order, so the recording vectors go before the streamer whose callbacks
// write to them. Stopping here happens while they still exist.
StreamerFixture::~StreamerFixture() {
  // Owners stop their streamers; the fixture does the same so no work of a
  // finished test outlives it.
  if (streamer) streamer->stop();
  // Held completions are dropped without being called.
  heldCompletions.clear();
}

protocol::StreamSettings StreamerFixture::settings(std::int64_t maxWidth, std::int64_t fps,
                                                   std::optional<protocol::StreamCodec> codec) {
  protocol::StreamSettings s;
  s.maxWidth = maxWidth;
  s.fps = fps;
  s.quality = 0.7;
  s.codec = codec;
  return s;
}

std::shared_ptr<ScreenStreamer> StreamerFixture::make(const protocol::StreamSettings& s) {
  return ScreenStreamer::create(s, services);
}

// The callbacks capture this, so a streamer given them must be stopped before the fixture goes
// away.
StreamCallbacks StreamerFixture::recordingCallbacks() {
  StreamCallbacks callbacks;
  callbacks.onPacket = [this](std::uint8_t kind, base::SharedBuffer payload, ScreenStreamer::PacketCompletion done) {
    // Recorded before the completion runs, so anything that completion causes to be sent lands
    // behind this packet.
    packets.push_back({kind, std::move(payload), now()});
    if (stalled) {
      heldCompletions.push_back(std::move(done));
    } else {
      done();
    }
  };
  callbacks.onError = [this](const StreamError& error) {
    // A denied permission is counted in addition to its text in errors, not instead of it.
    if (error.deniesPermission()) ++permissionDenied;
    errors.push_back(error.noticeText());
  };
  callbacks.onStreamStarted = [this] { ++started; };
  callbacks.onStats = [this](const protocol::StreamStats& report) { stats.push_back(report); };
  return callbacks;
}

void StreamerFixture::startStreaming(const protocol::StreamSettings& s) {
  streamer = make(s);
  streamer->start(recordingCallbacks());
  run();
  // A fatal assertion leaves only this helper; the calling test carries on unless it checks for
  // the failure itself.
  ASSERT_EQ(started, 1) << (errors.empty() ? "" : errors.front());
}

void StreamerFixture::frame() {
  stream().deliverFrame(now());
  run();
}

void StreamerFixture::releasePackets(std::size_t count) {
  count = std::min(count, heldCompletions.size());
  // The due completions are taken out before any is called, since one may send a packet that is
  // pushed onto heldCompletions and would invalidate the iterators. Such new completions stay
  // held, because this does not reset stalled.
  std::vector<ScreenStreamer::PacketCompletion> due(heldCompletions.begin(),
                                                    heldCompletions.begin() + static_cast<std::ptrdiff_t>(count));
  heldCompletions.erase(heldCompletions.begin(), heldCompletions.begin() + static_cast<std::ptrdiff_t>(count));
  for (auto& done : due) done();
  run();
}

std::vector<SentPacket> StreamerFixture::packetsOfKind(std::uint8_t kind) const {
  std::vector<SentPacket> out;
  for (const auto& p : packets)
    if (p.kind == kind) out.push_back(p);
  return out;
}

std::vector<FramePacket> StreamerFixture::framePackets() const {
  std::vector<FramePacket> out;
  for (const auto& p : packets) {
    if (p.kind != 4) continue;
    auto parsed = parseFramePacket(p.payload);
    EXPECT_TRUE(parsed) << "malformed frame packet";
    // A malformed packet fails the test but is left out of the result, so later entries move up by
    // one.
    if (parsed) out.push_back(*parsed);
  }
  return out;
}

std::vector<std::uint8_t> StreamerFixture::kinds() const {
  std::vector<std::uint8_t> out;
  for (const auto& p : packets) out.push_back(p.kind);
  return out;
}

}  // namespace corvane::streaming::testing
