// The real stream factory end to end on the fake platform: a video session
// streams a captured display through a ScreenStreamer to its channel, with
// the channel's completions steering admission.

#include <gtest/gtest.h>

#include "host/client_session.hpp"
#include "host/host_factories.hpp"
#include "host/permission_monitor.hpp"
#include "host/remote_server.hpp"
#include "platform/fake/fake_environment.hpp"
#include "transport/testing/fake_peer_channel.hpp"

namespace corvane::host {
namespace {

using transport::testing::FakePeerChannel;
namespace client = protocol::client;
namespace server = protocol::server;

// A server with its default factories and one video phone that has said hello. Only the platform
// and the phone's channel are fakes here.
class RealStreamTest : public ::testing::Test {
 protected:
  RealStreamTest() {
    host = std::make_shared<RemoteServer>(fake.environment, defaultHostFactories(fake.environment));
    // The server is not started in this fixture, so the permissions a stream needs are set by
    // hand.
    host->permissionMonitor()->setPermissions({true, true});
    video = std::make_shared<FakePeerChannel>(fake.runtime.makeQueue("pallimo.client-net"));
    host->registerSession(ClientSession::create(video, host, fake.runtime));
    video->triggerReady();
    video->deliver(client::Hello{protocol::ChannelRole::video, "iPhone", 4});
    fake.runtime.runUntilIdle();
  }

  std::vector<std::uint8_t> kinds() const {
    std::vector<std::uint8_t> out;
    for (const auto& p : video->sentPackets()) out.push_back(p.kind);
    return out;
  }

  // Plays one captured frame through to the channel. A stream must already be running, since the
  // frame goes to the most recent one.
  void frame() {
    fake.screenCapture->lastStream()->deliverFrame(fake.runtime.now());
    fake.runtime.runUntilIdle();
  }

  platform::fake::FakeEnvironment fake;
  std::shared_ptr<RemoteServer> host;
  std::shared_ptr<FakePeerChannel> video;
};

TEST_F(RealStreamTest, VideoSessionStreamsThroughARealStreamer) {
  // Lets the fake encoder finish frames by itself, on a queue of its own.
  fake.videoEncoders->autoCompleteQueue = fake.runtime.makeQueue("encoder-output");
  // Packets stay unfinished until the test completes them, which lets frames pile up at the
  // channel.
  video->setPacketMode(FakePeerChannel::PacketMode::hold);
  protocol::StreamSettings settings;
  settings.maxWidth = 1280;
  settings.fps = 30;
  settings.quality = 0.7;
  video->deliver(client::StartStream{settings});
  fake.runtime.runUntilIdle();
  ASSERT_EQ(fake.screenCapture->streams.size(), 1u);
  EXPECT_EQ(fake.screenCapture->lastStream()->configuration().width, 1280);

  frame();
  frame();
  frame();  // two frames are with the channel: dropped
  // Three packets from two encoded frames; the third frame reached neither the encoder nor the
  // channel.
  EXPECT_EQ(kinds(), (std::vector<std::uint8_t>{3, 4, 4}));
  EXPECT_EQ(fake.videoEncoders->last()->frames.size(), 2u);

  // Refused or accepted, a finished packet frees its slot.
  video->completeHeldPackets(false);
  fake.runtime.runUntilIdle();
  frame();
  // The third encoded frame shows that a refused packet gives its place back, or the stream would
  // stall after two refusals.
  EXPECT_EQ(fake.videoEncoders->last()->frames.size(), 3u);

  fake.runtime.advance(1.0);
  EXPECT_FALSE(video->sentOf<server::StreamStats>().empty());

  // Frees the places again, so the keyframe request is not held up by unfinished packets.
  video->completeHeldPackets(true);
  fake.runtime.runUntilIdle();
  video->deliver(client::RequestKeyframe{});
  fake.runtime.runUntilIdle();
  // The test delivers no further captured frame after the request, so this must hold without one.
  EXPECT_TRUE(fake.videoEncoders->last()->frames.back().forceKeyframe);

  // Closing the channel is the sole signal here; the session must end both the capture and the
  // encoder in response.
  video->triggerClose();
  fake.runtime.runUntilIdle();
  EXPECT_TRUE(fake.screenCapture->lastStream()->stopped);
  EXPECT_TRUE(fake.videoEncoders->last()->invalidated);
}

}  // namespace
}  // namespace corvane::host
