/*
 * Runs the relay channel against a fake web socket, fake crypto and a hand-stepped runtime,
 * covering the handshake, keepalive, framing, close mapping and teardown. The fixture's channel
 * seals as the Mac, and phoneCipher is built from the same key, session and role for the other
 * end, so tests can produce what the phone would send and read what the channel sent. Queued work
 * runs only when the runtime is run or advanced, so tests make their calls or socket events first,
 * drain the queues, and then inspect the records the callbacks filled.
 */
#include "transport/relay/relay_channel.hpp"

#include <gtest/gtest.h>

#include "base/manual_runtime.hpp"
#include "platform/fake/fake_crypto.hpp"
#include "platform/fake/fake_web_socket.hpp"
#include "protocol/json_codec.hpp"

namespace corvane::transport::relay {
namespace {

using platform::fake::FakeWebSocketTask;
using protocol::ChannelRole;

constexpr std::string_view kMacID = "ABCDEFGHJKMNPQRS";
constexpr std::string_view kRelayKey = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80";
constexpr std::string_view kSession = "0123456789abcdefghij";
// The sid and role in the query match kSession and ChannelRole::control, the values the fixture's
// ciphers are built from.
constexpr std::string_view kURL = "wss://relay.test/ws/mac-session/room?sid=0123456789abcdefghij&role=control";

// The members are public because the lambdas in the BadFrameCase table sit outside the class and
// still need fromPhone and crypto.
class RelayChannelTest : public ::testing::Test {
 public:
  void SetUp() override { channel = makeChannel(std::string(kURL)); }

  // Builds a channel that has not been started. The callbacks capture the fixture and append to
  // its vectors, so they must not fire once the fixture is gone. The address is optional so that a
  // test can pass nullopt and see start fail.
  std::shared_ptr<HostRelayChannel> makeChannel(std::optional<std::string> url) {
    RelayChannelParameters parameters;
    parameters.url = std::move(url);
    parameters.hostTokenHeader = "t0ken";
    // The final true makes this the Mac end; phoneCipher passes false. Two ends with the same flag
    // could not open each other's frames.
    parameters.cipher = std::make_shared<RelayCipher>(crypto, kMacID, kRelayKey, kSession, ChannelRole::control, true);
    parameters.queue = runtime.makeQueue("pallimo.mac-relay-ctrl.01234567");
    parameters.sendQueue = runtime.makeQueue("pallimo.relay-send");
    parameters.webSockets = sockets;
    auto made = std::make_shared<HostRelayChannel>(std::move(parameters));
    made->onReady = [this] { ++readyCalls; };
    made->onMessage = [this](protocol::ClientMessage m) { messages.push_back(std::move(m)); };
    made->onBinary = [this](base::SharedBuffer b) { binaries.push_back(b.toBytes()); };
    made->onPacket = [this](std::uint8_t kind, base::SharedBuffer p) { packets.emplace_back(kind, p.toBytes()); };
    made->onClose = [this](std::optional<TransportError> e) { closes.push_back(e); };
    return made;
  }

  // The socket does not exist until the queue has run, so the drain has to come before last() is
  // asked for the task.
  std::shared_ptr<FakeWebSocketTask> startChannel() {
    channel->start();
    runtime.runUntilIdle();
    return sockets->last();
  }

  std::shared_ptr<FakeWebSocketTask> startReady() {
    auto task = startChannel();
    task->deliverText(R"({"type":"ready"})");
    runtime.runUntilIdle();
    return task;
  }

  // Each call uses up the next sequence number of phoneCipher, so frames must be delivered in the
  // order they were made or the later-delivered ones count as replays. If sealing failed, std::get
  // would throw and fail the test.
  base::SharedBuffer fromPhone(std::uint8_t kind, std::string_view text) {
    auto sealed = phoneCipher.seal(kind, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return std::get<base::SharedBuffer>(sealed);
  }

  // Opening moves phoneCipher's receive window forward, so this works once per set of frames: a
  // second call on the same task would find nothing but replays.
  std::vector<std::pair<std::uint8_t, std::string>> openedSends(const FakeWebSocketTask& task) {
    std::vector<std::pair<std::uint8_t, std::string>> out;
    for (const auto& frame : task.sentBinaries) {
      auto opened = phoneCipher.open(frame.span());
      if (auto* ok = std::get_if<OpenedFrame>(&opened)) {
        out.emplace_back(ok->kind, std::string(ok->payload.text()));
      } else {
        // The placeholder keeps the position and count of the frames, so a failure shows which one
        // was unreadable.
        out.emplace_back(0, "<did not open>");
      }
    }
    return out;
  }

  base::ManualRuntime runtime;
  platform::fake::FakeCrypto crypto;
  std::shared_ptr<platform::fake::FakeWebSocketFactory> sockets = std::make_shared<platform::fake::FakeWebSocketFactory>();
  // Declared after crypto because its initializer uses that member, and members are initialized in
  // declaration order.
  RelayCipher phoneCipher{crypto, kMacID, kRelayKey, kSession, ChannelRole::control, false};
  std::shared_ptr<HostRelayChannel> channel;
  int readyCalls = 0;
  std::vector<protocol::ClientMessage> messages;
  std::vector<base::Bytes> binaries;
  std::vector<std::pair<std::uint8_t, base::Bytes>> packets;
  // The vector's length counts the onClose calls, and an entry of nullopt is a close without an
  // error. Tests check the length first to tell a clean close from no close.
  std::vector<std::optional<TransportError>> closes;
};

TEST_F(RelayChannelTest, ConnectsOnlyAtStartWithTokenAndFrameLimit) {
  runtime.runUntilIdle();
  // Running the queues after construction alone must open nothing; only start may connect.
  EXPECT_TRUE(sockets->tasks.empty());
  auto task = startChannel();
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->resumed);
  EXPECT_EQ(task->request.url, kURL);
  EXPECT_EQ(task->header("Authorization"), "Bearer t0ken");
  EXPECT_EQ(task->request.maxMessageSize, 4u * 1024 * 1024);
  EXPECT_TRUE(task->hasPendingReceive());
  channel->start();
  runtime.runUntilIdle();
  EXPECT_EQ(sockets->tasks.size(), 1u) << "a second start does nothing";
}

// Unknown types and text that is not JSON are passed over without closing the channel, and a
// repeated ready does not report readiness a second time.
TEST_F(RelayChannelTest, ReadyStartsTheSessionAndTheKeepalive) {
  auto task = startChannel();
  task->deliverText(R"({"type":"welcome"})");
  task->deliverText("not json");
  task->deliverText(R"({"type":"ready"})");
  task->deliverText(R"({"type":"ready"})");
  runtime.runUntilIdle();
  EXPECT_EQ(readyCalls, 1);
  runtime.advance(19.9);
  EXPECT_TRUE(task->sentTexts.empty());
  // The first ping is due 20 seconds after ready: 19.9 seconds give none, and the remaining 0.1
  // gives one. Another 20 seconds bring the second, at 40 seconds in total, well past the
  // 12-second handshake limit.
  runtime.advance(0.1);
  EXPECT_EQ(task->sentTexts, std::vector<std::string>{"ping"});
  runtime.advance(20);
  EXPECT_EQ(task->sentTexts.size(), 2u);
  EXPECT_TRUE(closes.empty()) << "the handshake deadline no longer applies";
}

// Only ready stops the handshake clock. Other messages, decodable or not, neither stop nor extend
// it, so the timeout falls at 11.9 + 0.1 = 12 seconds after start.
TEST_F(RelayChannelTest, ARelayThatNeverSaysReadyCostsTwelveSeconds) {
  auto task = startChannel();
  task->deliverText(R"({"type":"open"})");
  task->deliverText("{");
  runtime.advance(11.9);
  EXPECT_TRUE(closes.empty());
  runtime.advance(0.1);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], TransportError::network("Relay handshake timed out"));
  EXPECT_EQ(task->cancelCode, kCloseNormal);
  EXPECT_EQ(readyCalls, 0);
}

// Kind 1 carries JSON and ends up in onMessage once decoded. With the broken JSON and kind 42
// dropped, the single binaries entry must come from a frame that also reached onPacket, so those
// two callbacks do not exclude each other.
TEST_F(RelayChannelTest, FramesAreOpenedAndDeliveredByKind) {
  auto task = startReady();
  task->deliverBinary(fromPhone(1, *protocol::encodeClientMessage(protocol::ClientMessage{protocol::client::Ping{}})));
  task->deliverBinary(fromPhone(1, "{not json"));
  task->deliverBinary(fromPhone(2, "jpeg"));
  task->deliverBinary(fromPhone(8, "chunk"));
  task->deliverBinary(fromPhone(42, "unknown kind"));
  runtime.runUntilIdle();
  EXPECT_EQ(messages.size(), 1u);
  ASSERT_EQ(binaries.size(), 1u);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].first, 2);
  EXPECT_EQ(packets[1].first, 8);
  EXPECT_TRUE(closes.empty()) << "undecodable JSON and unknown kinds are dropped, the channel stays";
}

// This end gets its cipher through the parameters, so it can open frames before the relay says
// ready.
TEST_F(RelayChannelTest, FramesArriveBeforeReadyToo) {
  auto task = startChannel();
  task->deliverBinary(fromPhone(8, "early"));
  runtime.runUntilIdle();
  EXPECT_EQ(packets.size(), 1u);
}

// One way to spoil a frame. make receives the fixture, to seal further frames, and the genuine
// frame that the channel has already accepted.
struct BadFrameCase {
  std::string name;
  std::function<base::SharedBuffer(RelayChannelTest&, base::SharedBuffer genuine)> make;
};

class RelayChannelBadFrameTest : public RelayChannelTest, public ::testing::WithParamInterface<BadFrameCase> {};

TEST_P(RelayChannelBadFrameTest, EveryFrameThatDoesNotOpenClosesWithAuthFailed) {
  auto task = startReady();
  auto genuine = fromPhone(8, "genuine");
  // Delivering the genuine frame first moves the receive window to 1, which gives the replay case
  // something to repeat.
  task->deliverBinary(genuine);
  runtime.runUntilIdle();
  task->deliverBinary(GetParam().make(*this, genuine));
  runtime.runUntilIdle();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], TransportError::authFailed());
  EXPECT_EQ(task->cancelCode, kCloseAuthFailed);
  EXPECT_EQ(task->cancelReason, "auth_failed");
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RelayChannelBadFrameTest,
    ::testing::Values(
        BadFrameCase{"Replayed", [](RelayChannelTest&, base::SharedBuffer genuine) { return genuine; }},
        BadFrameCase{"TooShort", [](RelayChannelTest&, base::SharedBuffer) {
                       // One byte less than the 25 that an empty payload takes up once sealed.
                       return base::SharedBuffer(base::Bytes(24, 7));
                     }},
        BadFrameCase{"Forged",
                     [](RelayChannelTest& test, base::SharedBuffer) {
                       // A freshly sealed frame has a new sequence number, so the replay check
                       // lets it through and the altered byte has to be what fails. Byte 10 lies
                       // behind the eight bytes of the number.
                       auto bytes = test.fromPhone(8, "next").toBytes();
                       bytes[10] ^= 0x40;
                       return base::SharedBuffer(std::move(bytes));
                     }},
        BadFrameCase{"ReflectedFromTheMac",
                     [](RelayChannelTest& test, base::SharedBuffer) {
                       RelayCipher mac(test.crypto, kMacID, kRelayKey, kSession, ChannelRole::control, true);
                       // This throwaway seal uses number 1, so the returned frame carries 2. That
                       // is above the genuine frame's 1, and the refusal therefore comes from the
                       // direction and not from the replay window.
                       mac.seal(1, {});
                       return std::get<base::SharedBuffer>(mac.seal(8, {}));
                     }}),
    [](const auto& p) { return p.param.name; });

TEST_F(RelayChannelTest, SendsAreSealedInOrderOnceASocketExists) {
  std::vector<bool> results;
  auto record = [&](bool ok) { results.push_back(ok); };
  // Without a socket the packet is not kept for later: its callback gets false, and it does not
  // show up among the frames opened below.
  channel->sendPacket(4, base::SharedBuffer::copyOf(std::string_view("too early")), record);
  runtime.runUntilIdle();
  EXPECT_EQ(results, std::vector<bool>{false}) << "before start there is no socket";

  auto task = startChannel();
  // All three sends are queued before the runtime runs. phoneCipher refuses numbers that go
  // backwards, so their opening in this order also proves that they were sealed in this order.
  channel->sendPacket(4, base::SharedBuffer::copyOf(std::string_view("frame-a")), record);
  channel->send(protocol::ServerMessage{protocol::server::Pong{}});
  channel->sendPacket(7, base::SharedBuffer::copyOf(std::string_view("frame-b")), record);
  runtime.runUntilIdle();
  EXPECT_EQ(results, (std::vector<bool>{false, true, true})) << "sent before ready too";
  const auto sent = openedSends(*task);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], std::make_pair(std::uint8_t{4}, std::string("frame-a")));
  EXPECT_EQ(sent[1].first, 1);
  EXPECT_EQ(sent[2], std::make_pair(std::uint8_t{7}, std::string("frame-b")));

  channel->close();
  runtime.runUntilIdle();
  // A send after close still gets its callback, with false, and the socket's frame count stays at
  // three.
  channel->sendPacket(4, base::SharedBuffer::copyOf(std::string_view("late")), record);
  runtime.runUntilIdle();
  EXPECT_EQ(results.back(), false);
  EXPECT_EQ(task->sentBinaries.size(), 3u);
}

TEST_F(RelayChannelTest, CloseTwiceSendsOneCloseFrameAndReportsOnce) {
  auto task = startReady();
  channel->close();
  channel->close();
  runtime.runUntilIdle();
  EXPECT_EQ(task->cancelCode, kCloseNormal);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], std::nullopt);
  // Sixty seconds would cover three keepalive periods, so a timer that survived the close would
  // show up here.
  runtime.advance(60);
  EXPECT_EQ(task->sentTexts.size(), 0u) << "no keepalive after teardown";
}

// A close frame from the relay and the error it should turn into; an expected value of nullopt
// means an ordinary end.
struct CloseCase {
  std::string name;
  std::uint16_t code;
  std::optional<std::string> reason;
  std::optional<TransportError> expected;
};

class RelayChannelCloseTest : public RelayChannelTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(RelayChannelCloseTest, CloseFramesMapOntoTransportErrors) {
  auto task = startReady();
  task->peerClose(GetParam().code, GetParam().reason);
  runtime.runUntilIdle();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], GetParam().expected);
}

// A known code decides whatever the reason says (4001 with "whatever"), and a known reason decides
// whatever the code is (1000 with "mac_offline"). Otherwise 1000 is a clean end, and other codes
// become a network error carrying the reason, or the number when there is none.
INSTANTIATE_TEST_SUITE_P(
    Codes, RelayChannelCloseTest,
    ::testing::Values(CloseCase{"AuthFailedCode", 4001, "whatever", TransportError::authFailed()},
                      CloseCase{"AuthFailedReason", 4999, "auth_failed", TransportError::authFailed()},
                      CloseCase{"MacOfflineCode", 4004, std::nullopt, TransportError::macOffline()},
                      CloseCase{"MacOfflineReason", 1000, "mac_offline", TransportError::macOffline()},
                      CloseCase{"NormalWithReason", 1000, "bye", std::nullopt},
                      CloseCase{"OtherWithReason", 1011, "relay restarting", TransportError::network("relay restarting")},
                      CloseCase{"OtherWithoutReason", 4500, std::nullopt, TransportError::network("Relay closed (4500)")}),
    [](const auto& p) { return p.param.name; });

// Both events are queued before the runtime runs. The close frame comes first and settles the
// result, so the later failure neither replaces it nor causes a second report.
TEST_F(RelayChannelTest, ACloseFrameOutweighsTheLaterCompletionError) {
  auto task = startReady();
  task->peerClose(4004, std::nullopt);
  task->fail("connection reset");
  runtime.runUntilIdle();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], TransportError::macOffline());
}

TEST_F(RelayChannelTest, BrokenConnectionReportsItsDescription) {
  auto task = startReady();
  task->fail("Connection reset by peer");
  runtime.runUntilIdle();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], TransportError::network("Connection reset by peer"));
}

TEST_F(RelayChannelTest, WithoutAnAddressStartFailsAtOnce) {
  // Replaces the channel from SetUp, which was never started and so has no socket of its own.
  channel = makeChannel(std::nullopt);
  channel->start();
  runtime.runUntilIdle();
  EXPECT_TRUE(sockets->tasks.empty());
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], TransportError::network("Invalid relay URL"));
}

// The phone end has no cipher at first: the factory makes one from the sid in the ready message. A
// ready without a sid reports nothing, yet leaves the channel open so that a later complete one
// still works.
TEST_F(RelayChannelTest, ThePhoneSideBuildsItsCipherFromTheSessionInReady) {
  RelayChannelParameters parameters;
  parameters.url = "ws://relay.test/ws/phone/room?role=control";
  parameters.queue = runtime.makeQueue("phone");
  parameters.sendQueue = runtime.makeQueue("phone-send");
  parameters.webSockets = sockets;
  std::string seenSession;
  parameters.makeCipherOnReady = [&](const std::string& sid) {
    seenSession = sid;
    return std::make_shared<RelayCipher>(crypto, kMacID, kRelayKey, sid, ChannelRole::control, false);
  };
  auto phone = std::make_shared<PhoneRelayChannel>(std::move(parameters));
  int ready = 0;
  std::vector<std::pair<std::uint8_t, std::string>> received;
  phone->onReady = [&] { ++ready; };
  phone->onPacket = [&](std::uint8_t kind, base::SharedBuffer p) { received.emplace_back(kind, std::string(p.text())); };
  phone->start();
  runtime.runUntilIdle();
  auto task = sockets->last();
  task->deliverText(R"({"type":"ready"})");
  runtime.runUntilIdle();
  EXPECT_EQ(ready, 0) << "a ready without a session cannot key the channel";
  task->deliverText(R"({"type":"ready","sid":"0123456789abcdefghij"})");
  runtime.runUntilIdle();
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(seenSession, kSession);

  RelayCipher mac(crypto, kMacID, kRelayKey, kSession, ChannelRole::control, true);
  task->deliverBinary(std::get<base::SharedBuffer>(mac.seal(8, std::span<const std::uint8_t>())));
  runtime.runUntilIdle();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].first, 8);
}

// Dropping the last reference cancels the socket but does not call onClose, so an owner that
// releases the channel must not wait for a final report.
TEST_F(RelayChannelTest, ReleasingAnUnfinishedChannelClosesItsSocketQuietly) {
  auto task = startReady();
  channel.reset();
  runtime.runUntilIdle();
  EXPECT_TRUE(task->cancelled);
  EXPECT_TRUE(closes.empty());
}

}  // namespace
}  // namespace corvane::transport::relay
