/*
 * Feeds raw frames and connection events to a message channel over a fake connection and checks
 * what comes out as messages, packets, sends and close reports. A frame is one kind byte, a
 * four-byte length and the payload; the channel reads the header, then the payload, and hands JSON
 * of kind 1 to onMessage and other known kinds to onPacket. Work runs on the channel's queue, so a
 * test acts, runs the runtime and then looks. Closing reports to onClose once, cancels the
 * connection and clears the callbacks; a channel that is merely released reports nothing.
 */
#include "transport/message_channel.hpp"

#include <gtest/gtest.h>

#include "base/manual_runtime.hpp"
#include "platform/fake/fake_connection.hpp"
#include "protocol/json_codec.hpp"
#include "protocol/protocol_constants.hpp"

namespace corvane::transport {
namespace {

using platform::fake::FakeConnection;

base::Bytes bytesOf(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

class MessageChannelTest : public ::testing::Test {
 protected:
  // Also called from inside tests to build another channel. It uses whatever connection holds at
  // that moment, so connection has to be replaced first, and it leaves the recorded calls and
  // readyCalls alone, so tests clear the ones they check.
  void SetUp() override {
    queue = runtime.makeQueue("pallimo.client-net");
    channel = std::make_shared<HostMessageChannel>(connection, queue);
    channel->onReady = [this] { ++readyCalls; };
    channel->onMessage = [this](protocol::ClientMessage m) { messages.push_back(std::move(m)); };
    channel->onPacket = [this](std::uint8_t kind, base::SharedBuffer p) { packets.emplace_back(kind, p.toBytes()); };
    channel->onClose = [this](std::optional<TransportError> e) { closes.push_back(e); };
  }

  // start takes effect on the queue, so the first run lets it reach the connection before ready is
  // reported; after the second the channel has its first header read outstanding.
  void startReady() {
    channel->start();
    runtime.runUntilIdle();
    connection->reportReady();
    runtime.runUntilIdle();
  }

  // Returns kind and payload length of the sent frames, after checking that the length in bytes 1
  // to 4 matches what was really sent.
  std::vector<std::pair<std::uint8_t, std::size_t>> headersSent() const {
    std::vector<std::pair<std::uint8_t, std::size_t>> out;
    for (const auto& frame : connection->sentFrames()) {
      EXPECT_GE(frame.size(), 5u);
      EXPECT_EQ(base::getU32(frame.data() + 1) + 5u, frame.size()) << "frame is exactly n + 5 bytes";
      out.emplace_back(frame.data()[0], frame.size() - 5);
    }
    return out;
  }

  base::ManualRuntime runtime;
  base::QueuePtr queue;
  std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
  std::shared_ptr<HostMessageChannel> channel;
  int readyCalls = 0;
  std::vector<protocol::ClientMessage> messages;
  std::vector<std::pair<std::uint8_t, base::Bytes>> packets;
  std::vector<std::optional<TransportError>> closes;
};

TEST_F(MessageChannelTest, NothingHappensBeforeStartAndReadingBeginsWhenReady) {
  runtime.runUntilIdle();
  EXPECT_FALSE(connection->started());
  channel->start();
  runtime.runUntilIdle();
  EXPECT_TRUE(connection->started());
  EXPECT_TRUE(connection->receiveLengths().empty());
  // Preparing is not ready: no callback and no read yet. The first read after ready asks for the
  // five header bytes.
  connection->reportState({platform::ConnectionState::Kind::preparing, std::nullopt});
  runtime.runUntilIdle();
  EXPECT_EQ(readyCalls, 0);
  connection->reportReady();
  runtime.runUntilIdle();
  EXPECT_EQ(readyCalls, 1);
  EXPECT_EQ(connection->receiveLengths(), std::vector<std::size_t>{5});
}

// In the expected read sizes, 5, 11 is the ping frame, the next lone 5 the empty JSON, 5, 8 the
// text that is not JSON, and so on; the last 5 is the header read waiting for another frame.
TEST_F(MessageChannelTest, DeliversByKindWithOneExactlySizedReadOutstanding) {
  int binaries = 0;
  // Kind 2 goes to onBinary in addition to onPacket, so jpeg is counted here and also appears in
  // packets.
  channel->onBinary = [&](base::SharedBuffer) { ++binaries; };
  startReady();

  connection->feedFrame(1, bytesOf(R"({"ping":{}})"));
  connection->feedFrame(1, {});                          // empty JSON: dropped
  connection->feedFrame(1, bytesOf("not json"));         // dropped, stream goes on
  connection->feedFrame(0, bytesOf("zero"));             // unused kinds: consumed
  connection->feedFrame(9, bytesOf("nine"));
  connection->feedFrame(255, {});
  connection->feedFrame(2, bytesOf("jpeg"));
  connection->feedFrame(8, bytesOf("chunk"));
  connection->feedFrame(3, {});
  connection->feedFrame(1, bytesOf(R"({"hello":{"role":"video","deviceName":"P","version":4}})"));
  runtime.runUntilIdle();

  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<protocol::client::Ping>(messages[0]));
  ASSERT_TRUE(std::holds_alternative<protocol::client::Hello>(messages[1]));
  EXPECT_EQ(std::get<protocol::client::Hello>(messages[1]).role, protocol::ChannelRole::video);
  EXPECT_EQ(packets, (std::vector<std::pair<std::uint8_t, base::Bytes>>{
                         {2, bytesOf("jpeg")}, {8, bytesOf("chunk")}, {3, {}}}));
  EXPECT_EQ(binaries, 1);
  EXPECT_TRUE(closes.empty());
  EXPECT_FALSE(connection->overlappingReceive());
  // Header, then payload sized exactly to the announced length (none for n = 0).
  EXPECT_EQ(connection->receiveLengths(),
            (std::vector<std::size_t>{5, 11, 5, 5, 8, 5, 4, 5, 4, 5, 5, 4, 5, 5, 5, 5, 55, 5}));
}

TEST_F(MessageChannelTest, KindTwoReachesOnPacketWithoutOnBinary) {
  startReady();
  connection->feedFrame(2, bytesOf("x"));
  runtime.runUntilIdle();
  EXPECT_EQ(packets.size(), 1u);
}

TEST_F(MessageChannelTest, InboundLimitIsInclusive) {
  startReady();
  base::Bytes header(5);
  header[0] = 8;
  // 16,777,216 is exactly 16 MiB, the largest length accepted; one more, further down, closes the
  // channel on the header alone, with no error.
  base::putU32(header.data() + 1, 16'777'216);
  connection->feed(header);
  runtime.runUntilIdle();
  EXPECT_TRUE(closes.empty());
  // The announced length alone costs no more than the first piece.
  EXPECT_EQ(connection->receiveLengths().back(), protocol::kFirstFramePieceBytes);
  base::Bytes payload(16'777'216);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  // The bytes arrive in uneven parts; each piece asked for is at most what
  // has arrived before it (or the first piece), and the payload is delivered
  // whole.
  const std::size_t firstPiece = connection->receiveLengths().size() - 1;
  std::size_t fed = 0;
  for (std::size_t part : {1000u, 300'000u, 5'000'000u, 11'476'216u}) {
    connection->feed(base::Bytes(payload.begin() + fed, payload.begin() + fed + part));
    fed += part;
    runtime.runUntilIdle();
  }
  std::size_t received = 0;
  // Starts at the read that was already waiting when the payload began and stops once the pieces
  // add up to the payload, because the next entry is the following header. A piece may be as large
  // as what came before it, so after the first piece the total at most doubles per step.
  for (std::size_t i = firstPiece; i < connection->receiveLengths().size() && received < payload.size(); ++i) {
    EXPECT_LE(connection->receiveLengths()[i], std::max(received, protocol::kFirstFramePieceBytes));
    received += connection->receiveLengths()[i];
  }
  EXPECT_EQ(received, payload.size());
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(packets[0].second == payload);

  base::putU32(header.data() + 1, 16'777'217);
  connection->feed(header);
  runtime.runUntilIdle();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_FALSE(closes[0].has_value());
  EXPECT_EQ(connection->cancelCalls(), 1);
}

TEST_F(MessageChannelTest, AFrameThatStopsArrivingClosesTheChannel) {
  struct Case {
    const char* name;
    std::function<void(FakeConnection&, base::ManualRuntime&)> play;
    std::optional<TransportError> expected;  // nullopt: still open
  } cases[] = {
      {"header announcing 16 MiB, nothing after",
       [](FakeConnection& c, base::ManualRuntime& r) {
         c.feed({8, 1, 0, 0, 0});
         r.advance(protocol::kFrameStallSeconds);
       },
       TransportError::network(kFrameStalledText)},
      {"payload stops half-way",
       [](FakeConnection& c, base::ManualRuntime& r) {
         // 0, 1, 0, 0 announces 65,536 bytes. 40,000 and then 10,000 arrive, the second lot one
         // second before the stall time is up, and the remaining 15,536 stay missing.
         c.feed({8, 0, 1, 0, 0});
         c.feed(base::Bytes(40'000, 1));
         r.advance(protocol::kFrameStallSeconds - 1);
         c.feed(base::Bytes(10'000, 1));
         r.advance(protocol::kFrameStallSeconds);
       },
       TransportError::network(kFrameStalledText)},
      {"payload that keeps coming slowly (4 KiB/s)",
       [](FakeConnection& c, base::ManualRuntime& r) {
         c.feed({8, 0, 1, 0, 0});
         // 64 parts of 1024 bytes complete the 65,536 announced. The frame takes about 16 seconds,
         // but no gap between parts is longer than 0.25.
         for (int i = 0; i < 64; ++i) {
           c.feed(base::Bytes(1024, 1));
           r.advance(0.25);
         }
       },
       std::nullopt},
      {"idle between frames",
       [](FakeConnection& c, base::ManualRuntime& r) {
         c.feedFrame(8, base::Bytes(100'000, 1));
         // The frame is complete, so the wait is for a header, and that wait has no stall limit.
         r.advance(protocol::kFrameStallSeconds * 10);
       },
       std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    connection = std::make_shared<FakeConnection>();
    packets.clear();
    closes.clear();
    SetUp();
    startReady();
    c.play(*connection, runtime);
    runtime.runUntilIdle();
    if (c.expected) {
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_EQ(closes[0], c.expected);
      EXPECT_EQ(connection->cancelCalls(), 1);
    } else {
      EXPECT_TRUE(closes.empty());
      EXPECT_EQ(packets.size(), 1u);
    }
  }
}

TEST_F(MessageChannelTest, APeerThatDoesNotReadIsClosedAtTheOutboundCap) {
  // Sends stay unfinished until completeSend, which is how a peer that does not read is played
  // here.
  connection->holdSends = true;
  startReady();
  // One frame larger than the cap goes when nothing else waits.
  std::vector<bool> results;
  channel->sendPacket(8, base::SharedBuffer(base::Bytes(protocol::kMaxQueuedOutboundBytes + 1)),
                      [&](bool ok) { results.push_back(ok); });
  runtime.runUntilIdle();
  EXPECT_TRUE(closes.empty());
  connection->completeSend(0);
  runtime.runUntilIdle();
  EXPECT_EQ(results, std::vector<bool>{true});

  // Replies the peer never takes (a large clipboard asked for again and
  // again) queue only up to the cap, counted with packets.
  protocol::server::Clipboard clipboard;
  clipboard.text = std::string(10'000'000, 'x');
  int sent = 0;
  while (closes.empty() && sent < 100) {
    channel->send(clipboard);
    ++sent;
    runtime.runUntilIdle();
  }
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], TransportError::network(kPeerNotReadingText));
  // The last reply is the one that went over the cap and closed the channel, so sent - 1 of them
  // were queued, and their text alone has to fit.
  EXPECT_LE(static_cast<std::size_t>(sent - 1) * 10'000'000, protocol::kMaxQueuedOutboundBytes);
  channel->sendPacket(4, base::SharedBuffer(bytesOf("late")), [&](bool ok) { results.push_back(ok); });
  runtime.runUntilIdle();
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
}

TEST_F(MessageChannelTest, EndOfStreamAndReadErrors) {
  struct Case {
    const char* name;
    std::function<void(FakeConnection&)> play;
    // In these cases nullopt means closed without an error, unlike the stall test, where it means
    // still open.
    std::optional<TransportError> expected;
    int packetsDelivered;
  } cases[] = {
      {"peer closed between frames", [](FakeConnection& c) { c.endStream(); }, std::nullopt, 0},
      {"short header",
       [](FakeConnection& c) {
         c.feed({8, 0, 0});
         c.endStream();
       },
       std::nullopt, 0},
      {"short payload",
       [](FakeConnection& c) {
         // Announces 4 bytes and brings 2; the partial payload is discarded instead of being
         // delivered.
         c.feed({8, 0, 0, 0, 4, 1, 2});
         c.endStream();
       },
       std::nullopt, 0},
      {"last frame then end of stream",
       [](FakeConnection& c) {
         c.feedFrame(8, {1, 2});
         c.endStream();
       },
       std::nullopt, 1},
      {"empty last frame then end of stream",
       [](FakeConnection& c) {
         c.feedFrame(8, {});
         c.endStream();
       },
       std::nullopt, 1},
      {"read error", [](FakeConnection& c) { c.failReceive({false, "Connection reset by peer"}); },
       TransportError::network("Connection reset by peer"), 0},
      {"TLS read error", [](FakeConnection& c) { c.failReceive({true, "bad record mac"}); },
       TransportError::authFailed(), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    connection = std::make_shared<FakeConnection>();
    messages.clear();
    packets.clear();
    closes.clear();
    SetUp();
    startReady();
    c.play(*connection);
    runtime.runUntilIdle();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0], c.expected);
    EXPECT_EQ(static_cast<int>(packets.size()), c.packetsDelivered);
    EXPECT_EQ(connection->cancelCalls(), 1);
    // The state handler is removed on closing, so a later state report from the connection has
    // nowhere to go.
    EXPECT_FALSE(connection->hasStateHandler());
  }
}

// A TLS error becomes authFailed and its text is dropped, while other errors keep theirs. When
// waiting, a TLS error closes at once, without the four seconds of patience that an ordinary
// waiting report gets.
TEST_F(MessageChannelTest, ConnectionStates) {
  struct Case {
    const char* name;
    platform::ConnectionState state;
    std::optional<TransportError> expected;
  } cases[] = {
      {"failed", {platform::ConnectionState::Kind::failed, platform::NetworkError{false, "No route to host"}},
       TransportError::network("No route to host")},
      {"failed TLS", {platform::ConnectionState::Kind::failed, platform::NetworkError{true, "handshake failure"}},
       TransportError::authFailed()},
      {"waiting TLS", {platform::ConnectionState::Kind::waiting, platform::NetworkError{true, "bad psk"}},
       TransportError::authFailed()},
      {"cancelled", {platform::ConnectionState::Kind::cancelled, std::nullopt}, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    connection = std::make_shared<FakeConnection>();
    closes.clear();
    SetUp();
    channel->start();
    runtime.runUntilIdle();
    connection->reportState(c.state);
    runtime.runUntilIdle();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0], c.expected);
    EXPECT_EQ(readyCalls, 0);
  }
}

TEST_F(MessageChannelTest, WaitingGivesUpFourSecondsAfterTheLastReport) {
  channel->start();
  runtime.runUntilIdle();
  connection->reportWaiting("Network is down");
  runtime.runUntilIdle();
  EXPECT_EQ(runtime.nextPendingDelay(), 4.0);
  runtime.advance(3.0);
  connection->reportWaiting("Network is unreachable");
  runtime.runUntilIdle();
  // 6.5 seconds after the first report but 3.5 after the second: the second one restarted the
  // wait. The last 0.5 completes the four seconds, and the error carries the newer text.
  runtime.advance(3.5);
  EXPECT_TRUE(closes.empty());
  runtime.advance(0.5);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], TransportError::network("Network is unreachable"));
}

TEST_F(MessageChannelTest, WaitingThenReadyStaysOpen) {
  channel->start();
  runtime.runUntilIdle();
  connection->reportWaiting("Network is down");
  runtime.advance(2.0);
  connection->reportReady();
  runtime.runUntilIdle();
  // Well past the four seconds, so a waiting timer that ready had not cancelled would have closed
  // the channel.
  runtime.advance(10.0);
  EXPECT_TRUE(closes.empty());
  EXPECT_EQ(readyCalls, 1);
}

TEST_F(MessageChannelTest, FinishRunsOnceAndClearsCallbacks) {
  startReady();
  // The calls down to the feed are made before the runtime runs. The first close wins, so the
  // second one, the failure and the ping leave no trace, and onClose receives no error.
  channel->close();
  channel->close();
  connection->reportFailed("late failure");
  connection->feedFrame(1, bytesOf(R"({"ping":{}})"));
  runtime.runUntilIdle();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_FALSE(closes[0].has_value());
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(connection->cancelCalls(), 1);
  // Clearing them also lets go of what they captured, so a finished channel cannot keep its owner
  // alive through them.
  EXPECT_FALSE(channel->onClose || channel->onMessage || channel->onPacket || channel->onReady);

  // After a failure, close() does not report again either.
  connection = std::make_shared<FakeConnection>();
  closes.clear();
  SetUp();
  startReady();
  connection->reportFailed("Connection reset by peer");
  runtime.runUntilIdle();
  channel->close();
  runtime.runUntilIdle();
  EXPECT_EQ(closes.size(), 1u);
}

TEST_F(MessageChannelTest, SendingFramesAndCompletions) {
  connection->holdSends = true;
  startReady();

  channel->send(protocol::server::Pong{});
  std::vector<bool> results;
  channel->sendPacket(4, base::SharedBuffer(bytesOf("frame")), [&](bool ok) { results.push_back(ok); });
  // A producer that left 5 bytes of headroom gets its frame written in place.
  base::Bytes storage(5 + 3, 0);
  storage[5] = 'a';
  storage[6] = 'b';
  storage[7] = 'c';
  auto withRoom = base::SharedBuffer::withHeadroom(std::move(storage), 5);
  // Taken before the move. The header fits into the five spare bytes in front, so the payload
  // stays at this address in the sent frame, five bytes in.
  const std::uint8_t* payloadAddress = withRoom.data();
  channel->sendPacket(8, std::move(withRoom), [&](bool ok) { results.push_back(ok); });
  channel->sendPacket(7, base::SharedBuffer(), [&](bool ok) { results.push_back(ok); });
  runtime.runUntilIdle();

  const auto expectedJson = *protocol::encodeServerMessage(protocol::server::Pong{});
  EXPECT_EQ(headersSent(), (std::vector<std::pair<std::uint8_t, std::size_t>>{
                               {1, expectedJson.size()}, {4, 5}, {8, 3}, {7, 0}}));
  EXPECT_EQ(connection->sentFrames()[0].text().substr(5), expectedJson);
  EXPECT_EQ(connection->sentFrames()[2].data() + 5, payloadAddress) << "no copy for a payload with headroom";
  EXPECT_EQ(connection->sentFrames()[2].text().substr(5), "abc");
  EXPECT_TRUE(results.empty()) << "completions wait for the connection";

  // Index 0 is the pong, which has no completion. 1, 2 and 3 are the packets of kinds 4, 8 and 7,
  // and the failed one gives the false in the middle.
  connection->completeSend(1);
  connection->completeSend(2, platform::NetworkError{false, "Broken pipe"});
  connection->completeSend(3);
  runtime.runUntilIdle();
  EXPECT_EQ(results, (std::vector<bool>{true, false, true}));
}

TEST_F(MessageChannelTest, SendPacketAfterFinishCompletesFalseWithoutTheNetwork) {
  startReady();
  channel->close();
  runtime.runUntilIdle();
  std::vector<bool> results;
  channel->sendPacket(8, base::SharedBuffer(bytesOf("late")), [&](bool ok) { results.push_back(ok); });
  channel->send(protocol::server::Pong{});
  runtime.runUntilIdle();
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_TRUE(connection->sentFrames().empty());
}

TEST_F(MessageChannelTest, ReleasedChannelCancelsItsConnectionSilently) {
  startReady();
  std::weak_ptr<HostMessageChannel> weak = channel;
  std::vector<bool> results;
  channel->sendPacket(8, base::SharedBuffer(bytesOf("x")), [&](bool ok) { results.push_back(ok); });
  // Drops the last reference while the packet is still queued. The weak pointer expires at once,
  // so queued work must not own the channel, yet the packet's completion still has to run with
  // false.
  channel.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(connection->cancelCalls(), 1);
  connection->feedFrame(1, bytesOf(R"({"ping":{}})"));
  runtime.runUntilIdle();
  EXPECT_TRUE(closes.empty());
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(results, std::vector<bool>{false});
}

TEST_F(MessageChannelTest, OwnerMayReleaseTheChannelFromOnClose) {
  startReady();
  // Replaces the fixture's handler. The channel loses its last outside reference while it is still
  // calling onClose, so its closing code must not depend on the owner to stay alive.
  channel->onClose = [this](std::optional<TransportError>) { channel.reset(); };
  connection->endStream();
  runtime.runUntilIdle();
  EXPECT_EQ(channel, nullptr);
}

// The same framing with the directions swapped: this end decodes server messages and encodes
// client ones. The protocol's own encoders give the expected bytes.
TEST(PhoneMessageChannelTest, DecodesServerMessagesAndEncodesClientMessages) {
  base::ManualRuntime runtime;
  auto connection = std::make_shared<FakeConnection>();
  auto channel = std::make_shared<PhoneMessageChannel>(connection, runtime.makeQueue("phone"));
  std::vector<protocol::ServerMessage> received;
  channel->onMessage = [&](protocol::ServerMessage m) { received.push_back(std::move(m)); };
  channel->start();
  runtime.runUntilIdle();
  connection->reportReady();
  // Sent before the runtime has run the ready report, so the message has to survive until it does.
  channel->send(protocol::client::Ping{});
  const auto pong = *protocol::encodeServerMessage(protocol::server::Pong{});
  connection->feedFrame(1, bytesOf(pong));
  runtime.runUntilIdle();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<protocol::server::Pong>(received[0]));
  ASSERT_EQ(connection->sentFrames().size(), 1u);
  EXPECT_EQ(connection->sentFrames()[0].text().substr(5), *protocol::encodeClientMessage(protocol::client::Ping{}));
}

}  // namespace
}  // namespace corvane::transport
