#pragma once

// Shared pieces of the host tests: a scripted screen stream, and a fixture
// that builds a server on the fake environment and connects fake channels to
// it the way the listener or the relay bridge would.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/client_session.hpp"
#include "host/display_registry.hpp"
#include "host/permission_monitor.hpp"
#include "host/remote_server.hpp"
#include "platform/fake/fake_environment.hpp"
#include "transport/testing/fake_peer_channel.hpp"

namespace corvane::host::testing {

// A stream that records what the session asks of it and lets the test play
// the capture side. Completions arrive on the main queue, like the real one.
class FakeStream final : public streaming::VideoStream, public std::enable_shared_from_this<FakeStream> {
 public:
  FakeStream(protocol::StreamSettings settings, base::QueuePtr mainQueue)
      : settings(std::move(settings)), mainQueue_(std::move(mainQueue)) {}

  protocol::StreamSettings settings;
  streaming::StreamCallbacks callbacks;  // what start() was given
  bool started = false;
  bool stopped = false;
  int keyframeRequests = 0;
  std::vector<std::optional<platform::Rect>> regions;
  std::vector<protocol::StreamSettings> updates;
  bool acceptUpdates = true;  // what update() answers while running
  int packetCompletions = 0;

  void start(streaming::StreamCallbacks given) override {
    started = true;
    callbacks = std::move(given);
  }
  void update(protocol::StreamSettings next, std::function<void(bool)> completion) override {
    updates.push_back(next);
    const bool applied = !stopped && acceptUpdates;
    if (applied) settings = next;
    mainQueue_->async([completion = std::move(completion), applied] { completion(applied); });
  }
  void applyRegion(std::optional<platform::Rect> region) override { regions.push_back(region); }
  void requestKeyframe() override { ++keyframeRequests; }
  void stop() override { stopped = true; }
  void stopAndWait(std::function<void()> completion) override {
    stopped = true;
    mainQueue_->async(std::move(completion));
  }

  // The capture side (nothing is reported once stopped).
  void emitPacket(std::uint8_t kind, base::SharedBuffer payload) {
    if (stopped || !callbacks.onPacket) return;
    callbacks.onPacket(kind, std::move(payload), [self = shared_from_this()] { ++self->packetCompletions; });
  }
  void emitError(streaming::StreamError error) {
    if (!stopped && callbacks.onError) callbacks.onError(std::move(error));
  }
  void emitStarted() {
    if (!stopped && callbacks.onStreamStarted) callbacks.onStreamStarted();
  }

 private:
  base::QueuePtr mainQueue_;
};

class HostFixture {
 public:
  HostFixture() {
    displayLayout->displays = {{1, {0, 0, 1512, 982}}, {2, {1512, 0, 1920, 1080}}};
    displayLayout->main = 1;
    // The capture service sees the same two displays.
    fake.screenCapture->displays = {{1, 1512, 982, 1512, ""}, {2, 1920, 1080, 1920, ""}};
    fake.screenCapture->screenList = {{1, 1512, 982, 1512, "Built-in Display"}, {2, 1920, 1080, 1920, "Studio"}};
    fake.screenCapture->mainDisplay = 1;
    HostFactories factories;
    factories.makeStreamer = [this](const protocol::StreamSettings& settings) {
      auto stream = std::make_shared<FakeStream>(settings, fake.runtime.mainQueue());
      streams.push_back(stream);
      return stream;
    };
    factories.makeLocalChannel = [this](platform::ConnectionPtr, base::QueuePtr queue) {
      auto channel = std::make_shared<transport::testing::FakePeerChannel>(std::move(queue));
      acceptedChannels.push_back(channel);
      return channel;
    };
    server = std::make_shared<RemoteServer>(fake.environment, std::move(factories));
  }

  // A channel registered with the server and reported ready, as a relay
  // bridge session (remote) or a local connection would be.
  std::shared_ptr<transport::testing::FakePeerChannel> connect(bool isRemote = false) {
    auto channel =
        std::make_shared<transport::testing::FakePeerChannel>(fake.runtime.makeQueue("pallimo.client-net"), isRemote);
    server->registerSession(ClientSession::create(channel, server, fake.runtime));
    channel->triggerReady();
    fake.runtime.runUntilIdle();
    return channel;
  }

  // connect() followed by a hello.
  std::shared_ptr<transport::testing::FakePeerChannel> connectAs(protocol::ChannelRole role, std::string name,
                                                                 bool isRemote = false) {
    auto channel = connect(isRemote);
    channel->deliver(protocol::client::Hello{role, std::move(name), 4});
    fake.runtime.runUntilIdle();
    return channel;
  }

  std::shared_ptr<ClientSession> sessionOf(const transport::testing::FakePeerChannel& channel) const {
    for (const auto& session : server->sessions()) {
      if (&session->channel() == &channel) return session;
    }
    return nullptr;
  }

  void deliver(transport::testing::FakePeerChannel& channel, protocol::ClientMessage message) {
    channel.deliver(std::move(message));
    fake.runtime.runUntilIdle();
  }

  platform::fake::FakeEnvironment fake;
  std::shared_ptr<platform::fake::FakeDisplayLayout> displayLayout = fake.displayLayout;
  std::vector<std::shared_ptr<FakeStream>> streams;
  std::vector<std::shared_ptr<transport::testing::FakePeerChannel>> acceptedChannels;
  std::shared_ptr<RemoteServer> server;
};

inline protocol::StreamSettings streamSettings(std::int64_t maxWidth, std::optional<std::uint32_t> display = {}) {
  protocol::StreamSettings settings;
  settings.maxWidth = maxWidth;
  settings.fps = 30;
  settings.quality = 0.7;
  settings.displayID = display;
  return settings;
}

}  // namespace corvane::host::testing
