/*
 * Drives a MacRelayBridge on a hand-advanced clock with fake sockets, crypto, path monitor and
 * wake observer, and checks the requests it makes and the states it reports. configure derives a
 * room and a host token and opens a control socket; an open request on that socket yields a
 * channel, which connects through a socket of its own once started. A lost control socket is
 * replaced after a growing delay, which a usable path cuts short, while a wake replaces even a
 * live socket. Events take effect when the runtime runs, so the tests run it before looking at
 * results.
 */
#include "transport/relay/mac_relay_bridge.hpp"

#include <gtest/gtest.h>

#include "base/manual_runtime.hpp"
#include "platform/fake/fake_crypto.hpp"
#include "platform/fake/fake_network_path_monitor.hpp"
#include "platform/fake/fake_web_socket.hpp"
#include "protocol/pairing_identity.hpp"
#include "protocol/protocol_constants.hpp"
#include "transport/relay/relay_channel.hpp"

namespace corvane::transport::relay {
namespace {

using platform::fake::FakeWebSocketTask;
using State = RelayConnectionState;

// The expected room and token are derived from ABCDEFGHJKMNPQRS, so the bridge has to upper-case
// this and drop the dashes before it derives anything.
constexpr std::string_view kMacID = "abcd-efgh-jkmn-pqrs";
constexpr std::string_view kRelayKey = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80";

class MacRelayBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MacRelayBridgeServices services;
    services.runtime = &runtime;
    services.webSockets = sockets;
    services.crypto = crypto;
    // The path and query here must not survive: the expected URLs keep the scheme, host and port
    // and drop /base?x=1.
    services.webSocketBaseURL = [] { return std::string("wss://relay.test:8443/base?x=1"); };
    services.pathMonitor = path;
    services.wakeObserver = wake;
    bridge = std::make_shared<MacRelayBridge>(std::move(services));
    bridge->onStateChange = [this](State s) { states.push_back(s); };
    bridge->onIncomingChannel = [this](std::shared_ptr<PeerChannel> c) { channels.push_back(std::move(c)); };
  }

  // configure opens the socket from queued work, so the first run has to come before
  // sockets->last(); the second delivers the open event, after which the bridge counts as
  // connected.
  std::shared_ptr<FakeWebSocketTask> connectAndOpen() {
    bridge->configure(kMacID, kRelayKey);
    runtime.runUntilIdle();
    auto task = sockets->last();
    task->open();
    runtime.runUntilIdle();
    return task;
  }

  // Lets the current control socket fail and returns the delay until the
  // next attempt.
  double failAndMeasure(const std::shared_ptr<FakeWebSocketTask>& task) {
    task->fail("The network connection was lost.");
    runtime.runUntilIdle();
    return runtime.nextPendingDelay().value_or(-1);
  }

  // The bridge is given a raw pointer to this, so it is declared above the bridge and outlives it.
  base::ManualRuntime runtime;
  std::shared_ptr<platform::fake::FakeWebSocketFactory> sockets = std::make_shared<platform::fake::FakeWebSocketFactory>();
  std::shared_ptr<platform::fake::FakeCrypto> crypto = std::make_shared<platform::fake::FakeCrypto>();
  std::shared_ptr<platform::fake::FakeNetworkPathMonitor> path = std::make_shared<platform::fake::FakeNetworkPathMonitor>();
  std::shared_ptr<platform::fake::FakeWakeObserver> wake = std::make_shared<platform::fake::FakeWakeObserver>();
  std::shared_ptr<MacRelayBridge> bridge;
  std::vector<State> states;
  std::vector<std::shared_ptr<PeerChannel>> channels;
};

TEST_F(MacRelayBridgeTest, ConnectsToTheRoomWithTheHostTokenAndReportsReady) {
  auto task = connectAndOpen();
  const std::string room = protocol::roomID("ABCDEFGHJKMNPQRS");
  EXPECT_EQ(task->request.url, "wss://relay.test:8443/ws/mac/" + room);
  EXPECT_EQ(task->header("Authorization"), "Bearer " + protocol::hostToken("ABCDEFGHJKMNPQRS", kRelayKey));
  EXPECT_EQ(task->request.maxMessageSize, 64u * 1024);
  EXPECT_EQ(states, (std::vector<State>{State::disabled(), State::connecting(), State::connected()}));
  EXPECT_EQ(relayStateText(states.back()), "Cloud Ready");
}

TEST_F(MacRelayBridgeTest, AnInvalidKeyLeavesTheBridgeIdle) {
  bridge->configure(kMacID, "not-a-key");
  runtime.runUntilIdle();
  // A minute is longer than the largest back-off of 15 seconds, so a retry would have shown up
  // here as a task.
  runtime.advance(60);
  EXPECT_TRUE(sockets->tasks.empty());
  EXPECT_EQ(states, std::vector<State>{State::disabled()});
}

TEST_F(MacRelayBridgeTest, AnUnusableBaseURLIsReportedWithoutRetry) {
  MacRelayBridgeServices services;
  services.runtime = &runtime;
  services.webSockets = sockets;
  services.crypto = crypto;
  // Without a scheme no endpoint can be built, so the failure is final and no socket is requested.
  services.webSocketBaseURL = [] { return std::string("relay.test"); };
  bridge = std::make_shared<MacRelayBridge>(std::move(services));
  bridge->onStateChange = [this](State s) { states.push_back(s); };
  bridge->configure(kMacID, kRelayKey);
  runtime.advance(60);
  EXPECT_EQ(states.back(), State::failed("Invalid relay URL"));
  EXPECT_TRUE(sockets->tasks.empty());
}

TEST_F(MacRelayBridgeTest, BackOffDoublesToFifteenSecondsAndResetsAfterAnOpen) {
  bridge->configure(kMacID, kRelayKey);
  runtime.runUntilIdle();
  std::vector<double> delays;
  // The delay doubles from 1 and is capped, so the fifth is 15 rather than 16. Advancing by the
  // sixth delay starts one more attempt, which makes seven tasks and leaves the state at
  // connecting.
  for (int i = 0; i < 6; ++i) {
    delays.push_back(failAndMeasure(sockets->last()));
    runtime.advance(delays.back());
  }
  EXPECT_EQ(delays, (std::vector<double>{1, 2, 4, 8, 15, 15}));
  EXPECT_EQ(states.back(), State::connecting());
  EXPECT_EQ(sockets->tasks.size(), 7u);

  sockets->last()->open();
  runtime.runUntilIdle();
  EXPECT_EQ(failAndMeasure(sockets->last()), 1);
  EXPECT_EQ(states.back(), State::failed("The network connection was lost."));
}

TEST_F(MacRelayBridgeTest, RelayCloseCodesChooseTheReport) {
  auto task = connectAndOpen();
  // Code 1000 counts as an ordinary end: the bridge reports connecting at once, though the next
  // socket comes after the one-second delay.
  task->peerClose(1000, std::nullopt);
  runtime.runUntilIdle();
  EXPECT_EQ(states.back(), State::connecting());
  runtime.advance(1);
  auto second = sockets->last();
  ASSERT_NE(second, task);
  second->peerClose(4403, "nope");
  runtime.runUntilIdle();
  EXPECT_EQ(states.back(), State::failed("Disconnected (4403)"));
  EXPECT_EQ(relayStateText(states.back()), "Retrying…");
}

TEST_F(MacRelayBridgeTest, PingsEveryTwentySecondsAndReconnectsWithoutPong) {
  auto task = connectAndOpen();
  // A tick sends both the text ping and a protocol ping; the third tick, at 60 seconds, finds the
  // one from 40 seconds unanswered and drops the socket.
  runtime.advance(20);
  EXPECT_EQ(task->sentTexts, std::vector<std::string>{"ping"});
  EXPECT_EQ(task->pingCount, 1u);
  task->answerPings();
  runtime.advance(20);
  EXPECT_EQ(task->pingCount, 2u);
  EXPECT_FALSE(task->cancelled);
  // No answer to the second ping: the third tick gives up on the socket.
  runtime.advance(20);
  EXPECT_TRUE(task->cancelled);
  EXPECT_EQ(states.back(), State::failed("Ping timed out"));
  EXPECT_EQ(runtime.nextPendingDelay(), 1.0);
}

TEST_F(MacRelayBridgeTest, OpenRequestsMakeSessionChannels) {
  auto task = connectAndOpen();
  task->deliverText(R"({"type":"open","sid":"ABCDEFGHIJKLMNOPQRST","role":"video"})");
  runtime.runUntilIdle();
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_TRUE(channels[0]->isRemote());
  auto* relayChannel = dynamic_cast<HostRelayChannel*>(channels[0].get());
  ASSERT_NE(relayChannel, nullptr);
  EXPECT_EQ(relayChannel->queue()->label(), "pallimo.mac-relay-video.ABCDEFGH");
  // start gives the channel its own socket, so sockets->last() no longer returns the control
  // socket.
  channels[0]->start();
  runtime.runUntilIdle();
  EXPECT_EQ(sockets->last()->request.url, "wss://relay.test:8443/ws/mac-session/" +
                                              protocol::roomID("ABCDEFGHJKMNPQRS") +
                                              "?sid=ABCDEFGHIJKLMNOPQRST&role=video");
  EXPECT_EQ(sockets->last()->header("Authorization"), task->header("Authorization"));
}

TEST_F(MacRelayBridgeTest, MalformedOpenRequestsAreIgnored) {
  auto task = connectAndOpen();
  // In order: an unknown role, a numeric sid, a missing one, an empty one, another type, an array,
  // plain text and cut-off JSON.
  for (const char* text : {R"({"type":"open","sid":"S1","role":"audio"})", R"({"type":"open","sid":7,"role":"video"})",
                           R"({"type":"open","role":"video"})", R"({"type":"open","sid":"","role":"video"})",
                           R"({"type":"close","sid":"S1","role":"video"})", R"(["open"])", "open", "{"}) {
    task->deliverText(text);
  }
  // An over-long sid, then a well-formed request in a binary frame: open requests are taken from
  // text frames.
  task->deliverText(R"({"type":"open","sid":")" + std::string(200, 'x') + R"(","role":"video"})");
  task->deliverBinary(base::SharedBuffer::copyOf(std::string_view(R"({"type":"open","sid":"S1","role":"video"})")));
  runtime.runUntilIdle();
  EXPECT_TRUE(channels.empty());
  EXPECT_FALSE(task->cancelled);
  EXPECT_EQ(states.back(), State::connected());
}

TEST_F(MacRelayBridgeTest, SessionIDsAreEncodedIntoTheQuery) {
  auto task = connectAndOpen();
  // Unencoded, the & would add a second role parameter and the # would cut off the rest as a
  // fragment.
  task->deliverText(R"({"type":"open","sid":"a b&role=video#","role":"control"})");
  runtime.runUntilIdle();
  ASSERT_EQ(channels.size(), 1u);
  channels[0]->start();
  runtime.runUntilIdle();
  const std::string& url = sockets->last()->request.url;
  EXPECT_NE(url.find("?sid=a%20b%26role%3Dvideo%23&role=control"), std::string::npos) << url;
}

TEST_F(MacRelayBridgeTest, WakeReplacesTheConnectionAndTheOldOneIsIgnored) {
  auto old = connectAndOpen();
  wake->wake();
  runtime.runUntilIdle();
  EXPECT_TRUE(old->cancelled);
  auto fresh = sockets->last();
  ASSERT_NE(fresh, old);
  const auto reports = states.size();
  old->fail("late failure of the old socket");
  runtime.runUntilIdle();
  EXPECT_EQ(states.size(), reports);
  EXPECT_FALSE(fresh->cancelled);
}

TEST_F(MacRelayBridgeTest, AUsablePathCutsAPendingBackOffShort) {
  bridge->configure(kMacID, kRelayKey);
  runtime.runUntilIdle();
  failAndMeasure(sockets->last());
  runtime.advance(1);
  failAndMeasure(sockets->last());
  // Two failures in a row leave 2 seconds pending; the usable path opens the third socket with no
  // time passing and sets the back-off to 1 again.
  EXPECT_EQ(runtime.nextPendingDelay(), 2.0);
  path->report(false);
  runtime.runUntilIdle();
  EXPECT_EQ(sockets->tasks.size(), 2u) << "an unusable path changes nothing";
  path->report(true);
  runtime.runUntilIdle();
  EXPECT_EQ(sockets->tasks.size(), 3u);
  EXPECT_EQ(bridge->backoffSeconds(), 1.0);

  // With a live connection a path report does nothing.
  sockets->last()->open();
  runtime.runUntilIdle();
  path->report(true);
  runtime.runUntilIdle();
  EXPECT_EQ(sockets->tasks.size(), 3u);
}

TEST_F(MacRelayBridgeTest, DisableCancelsThePendingReconnectAndStopsWatching) {
  bridge->configure(kMacID, kRelayKey);
  runtime.runUntilIdle();
  failAndMeasure(sockets->last());
  EXPECT_EQ(path->activeCount(), 1u);
  EXPECT_EQ(wake->activeCount(), 1u);
  bridge->disable();
  // Far past the one-second retry that was pending, so a timer left alive would have opened a
  // second socket.
  runtime.advance(60);
  wake->wake();
  path->report(true);
  runtime.runUntilIdle();
  EXPECT_EQ(sockets->tasks.size(), 1u);
  EXPECT_EQ(states.back(), State::disabled());
  EXPECT_EQ(path->activeCount(), 0u);
  EXPECT_EQ(wake->activeCount(), 0u);
}

TEST_F(MacRelayBridgeTest, SessionChannelsOutliveAControlReconnect) {
  auto task = connectAndOpen();
  task->deliverText(R"({"type":"open","sid":"S-1","role":"control"})");
  runtime.runUntilIdle();
  ASSERT_EQ(channels.size(), 1u);
  std::vector<std::optional<TransportError>> closes;
  channels[0]->onClose = [&](std::optional<TransportError> e) { closes.push_back(e); };
  channels[0]->start();
  runtime.runUntilIdle();
  auto session = sockets->last();
  task->fail("gone");
  // Enough for the control socket to reconnect; the session socket stays open because the channel
  // does not depend on the control one.
  runtime.advance(1);
  EXPECT_FALSE(session->cancelled);
  EXPECT_TRUE(closes.empty());
}

// The base gives scheme, host and port; its path, query and fragment are dropped, and an empty
// query adds no question mark. A missing scheme or an empty host, even with a port as in :443,
// gives nullopt.
TEST(RelayEndpointURLTest, ReplacesPathAndQueryOrRefuses) {
  EXPECT_EQ(relayEndpointURL("wss://r.test/x/y?q=1#f", "/ws/mac/r", ""), "wss://r.test/ws/mac/r");
  EXPECT_EQ(relayEndpointURL("ws://127.0.0.1:9000", "/ws/mac-session/r", "sid=a&role=video"),
            "ws://127.0.0.1:9000/ws/mac-session/r?sid=a&role=video");
  EXPECT_EQ(relayEndpointURL("relay.test", "/p", ""), std::nullopt);
  EXPECT_EQ(relayEndpointURL("wss:///path", "/p", ""), std::nullopt);
  EXPECT_EQ(relayEndpointURL("wss://:443/", "/p", ""), std::nullopt);
}

}  // namespace
}  // namespace corvane::transport::relay
