// The relay path on real sockets: the helper's bridge and session channels
// and a phone's relay channel, all with real cipher and Beast sockets,
// through the real corvane-relay process on loopback.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "child_process.hpp"
#include "loopback_peers.hpp"
#include "platform/linux/asio/asio_runtime.hpp"
#include "platform/linux/net/beast_web_socket.hpp"
#include "platform/linux/net/openssl_crypto.hpp"
#include "protocol/pairing_identity.hpp"
#include "protocol/protocol_constants.hpp"
#include "transport/relay/mac_relay_bridge.hpp"
#include "transport/relay/relay_channel.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using transport::TransportError;
using transport::relay::RelayConnectionState;

using testing::Inbox;

// Each relay test starts its own relay process on a free loopback port and learns the address from
// the line that process prints. A second thread runs the runtime's loop, where bridges are made
// and torn down, while the gtest thread blocks on inboxes that the channel callbacks fill. A test
// first waits for its bridge to report connected, then starts a phone and takes the matching host
// channel from the bridge. Derived fixtures change the relay's arguments in their constructors,
// because the process is launched in SetUp. Raw clients stand in for phones that must break the
// rules, and the last test checks the cipher without a relay.
constexpr std::string_view kMacID = "ABCDEFGHJKMNPQRS";
// A phone and a bridge meet only when they share this key. The refusal tests keep the same ID and
// swap in a generated key.
const std::string kRelayKey = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80";

// Held by shared_ptr and captured by value in each callback, so a late report still has somewhere
// to land after the test body has returned.
struct ChannelEvents {
  Inbox<int> ready;
  Inbox<std::pair<std::uint8_t, base::Bytes>> packets;
  Inbox<std::string> messages;
  // An empty optional here is an orderly close. Popping adds a second optional around it, which
  // nextClose takes apart.
  Inbox<std::optional<TransportError>> closes;
};

// Call this before start(), so that no early event is lost. It is a template with a generic
// message handler because the phone's channel and the host's PeerChannel are different types.
template <class Channel>
void observe(Channel& channel, const std::shared_ptr<ChannelEvents>& events) {
  channel.onReady = [events] { events->ready.push(1); };
  channel.onPacket = [events](std::uint8_t kind, base::SharedBuffer payload) {
    events->packets.push({kind, payload.toBytes()});
  };
  // Records only whether the variant holds its first alternative: index 0 gives "first", anything
  // else "other". No message type is named, so the handler fits whichever variant the channel
  // delivers.
  channel.onMessage = [events](auto message) { events->messages.push(std::string(message.index() ? "other" : "first")); };
  channel.onClose = [events](std::optional<TransportError> error) { events->closes.push(error); };
}

class RelayServiceTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port, so the real one is known only once the relay has
  // printed its line. Reading that line is also what tells the test that the relay is up.
  void SetUp() override {
    std::vector<std::string> argv{CORVANE_BINARY_DIR "/tools/relay/corvane-relay", "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), relayArguments.begin(), relayArguments.end());
    relay = std::make_unique<testing::ChildProcess>(std::move(argv));
    auto line = relay->readLine(10s);
    ASSERT_TRUE(line) << relay->drainStderr();
    constexpr std::string_view kPrefix = "Relay listening on ";
    ASSERT_EQ(line->rfind(kPrefix, 0), 0u) << *line;
    address = line->substr(kPrefix.size());
    // Started last, once the address is known. The loop has its own thread so that the gtest
    // thread can block on inboxes while callbacks run.
    mainThread = std::thread([this] { runtime.run(); });
  }

  // The order matters: bridges are taken down on the main queue while the loop still runs, then
  // the loop is stopped and joined, and only then is the relay told to end and its exit status
  // checked.
  void TearDown() override {
    onMain([this] {
      // The inboxes the callbacks write into belonged to the test body.
      for (auto& bridge : bridges) {
        bridge->onStateChange = nullptr;
        bridge->onIncomingChannel = nullptr;
        bridge->disable();
      }
      // Releases the fixture's references on the main queue, the same place where the bridges were
      // created.
      bridges.clear();
    });
    runtime.stop();
    // The thread is not joinable when SetUp failed before starting it, for example because the
    // relay printed no line.
    if (mainThread.joinable()) mainThread.join();
    relay->signal(SIGTERM);
    EXPECT_EQ(relay->wait(10s), 0) << "the relay ends cleanly, leak checks included: " << relay->drainStderr();
  }

  // Runs `task` on the main queue and waits for it.
  void onMain(std::function<void()> task) {
    // Call onMain from the test thread. From the main queue it would block the very loop that has
    // to run the task.
    Inbox<int> done;
    runtime.mainQueue()->async([&] {
      task();
      done.push(1);
    });
    done.pop(30s);
  }

  // Returns once the bridge is configured, not once it is connected. Callers wait for that with
  // states.popUntil(isConnected) before they let a phone in.
  std::shared_ptr<transport::relay::MacRelayBridge> startBridge(const std::string& relayKey,
                                                                Inbox<RelayConnectionState>& states,
                                                                Inbox<std::shared_ptr<transport::PeerChannel>>& channels) {
    std::shared_ptr<transport::relay::MacRelayBridge> bridge;
    onMain([&] {
      transport::relay::MacRelayBridgeServices services;
      services.runtime = &runtime;
      services.webSockets = webSockets;
      services.crypto = crypto;
      services.webSocketBaseURL = [base = "ws://" + address] { return base; };
      bridge = std::make_shared<transport::relay::MacRelayBridge>(std::move(services));
      bridge->onStateChange = [&states](RelayConnectionState state) { states.push(state); };
      bridge->onIncomingChannel = [&channels](std::shared_ptr<transport::PeerChannel> c) { channels.push(c); };
      // Configured only after both handlers are set, so that the state changes this sets off reach
      // the inbox.
      bridge->configure(kMacID, relayKey);
      // The fixture keeps a reference, which is why tests can ignore the returned pointer and why
      // TearDown can find each bridge.
      bridges.push_back(bridge);
    });
    return bridge;
  }

  // The channel comes back unstarted, so the caller can attach its observers first.
  std::shared_ptr<transport::relay::PhoneRelayChannel> makePhone(const std::string& relayKey,
                                                                 protocol::ChannelRole role,
                                                                 std::string_view macID = kMacID) {
    transport::relay::RelayChannelParameters parameters;
    parameters.url = "ws://" + address + "/ws/phone/" + protocol::roomID(macID) + "?role=" +
                     std::string(protocol::rawValue(role));
    // The room depends on the ID alone, the token on ID and key together. A phone with another key
    // therefore knocks at the right room with the wrong token, which is what the refusal test
    // needs.
    parameters.hostTokenHeader = protocol::hostToken(macID, relayKey);
    // The session ID goes into the cipher and is known only when the channel becomes ready, so a
    // factory is passed instead of a cipher. The final false selects the phone's side; the
    // helper's side uses true.
    parameters.makeCipherOnReady = [this, relayKey, role, id = std::string(macID)](const std::string& sid) {
      return std::make_shared<transport::relay::RelayCipher>(*crypto, id, relayKey, sid, role, false);
    };
    parameters.queue = runtime.makeQueue("phone");
    parameters.sendQueue = runtime.makeQueue("phone-send");
    parameters.webSockets = webSockets;
    return std::make_shared<transport::relay::PhoneRelayChannel>(std::move(parameters));
  }

  // "orderly", "authFailed", "macOffline", "network: <text>", or "no close" when
  // none came in time.
  static std::string nextClose(ChannelEvents& events) {
    // Two layers to unwrap: an empty outer optional means that the wait timed out, an empty inner
    // one that the channel closed without an error.
    auto close = events.closes.pop();
    if (!close) return "no close";
    if (!*close) return "orderly";
    switch ((*close)->kind) {
      case TransportError::Kind::network:
        return "network: " + (*close)->description;
      case TransportError::Kind::authFailed:
        return "authFailed";
      case TransportError::Kind::macOffline:
        return "macOffline";
      case TransportError::Kind::closed:
        return "closed";
    }
    return "?";
  }

  // Used as a popUntil predicate, so states reported on the way to connected are skipped.
  static bool isConnected(const RelayConnectionState& s) { return s.kind == RelayConnectionState::Kind::connected; }

  // Extra arguments of the relay, set by a fixture's constructor.
  std::vector<std::string> relayArguments;
  std::unique_ptr<testing::ChildProcess> relay;
  std::string address;
  platform::asio::AsioRuntime runtime;
  std::thread mainThread;
  // Built from the runtime, so it must stay declared after it. Members are destroyed in reverse
  // order, and the factory therefore goes before the runtime it was given.
  std::shared_ptr<platform::net::BeastWebSocketFactory> webSockets =
      std::make_shared<platform::net::BeastWebSocketFactory>(runtime);
  std::shared_ptr<platform::net::OpenSslCrypto> crypto = std::make_shared<platform::net::OpenSslCrypto>();
  std::vector<std::shared_ptr<transport::relay::MacRelayBridge>> bridges;
};

TEST_F(RelayServiceTest, FramesPassThroughTheRelayUnchangedBothWays) {
  Inbox<RelayConnectionState> states;
  Inbox<std::shared_ptr<transport::PeerChannel>> channels;
  startBridge(kRelayKey, states, channels);
  ASSERT_TRUE(states.popUntil(isConnected));

  auto phoneEvents = std::make_shared<ChannelEvents>();
  auto phone = makePhone(kRelayKey, protocol::ChannelRole::video);
  observe(*phone, phoneEvents);
  phone->start();

  // The bridge announces the phone's session as a new channel. It is not running yet: the test
  // attaches its observers and then starts it.
  auto host = channels.pop();
  ASSERT_TRUE(host);
  auto hostEvents = std::make_shared<ChannelEvents>();
  observe(**host, hostEvents);
  (*host)->start();
  ASSERT_TRUE(hostEvents->ready.pop());
  ASSERT_TRUE(phoneEvents->ready.pop());

  phone->sendPacket(8, base::SharedBuffer::copyOf(std::string_view("from the phone")), nullptr);
  auto atHost = hostEvents->packets.pop();
  ASSERT_TRUE(atHost);
  EXPECT_EQ(atHost->first, 8);
  EXPECT_EQ(std::string(atHost->second.begin(), atHost->second.end()), "from the phone");

  base::Bytes big(3 * 1024 * 1024);
  // 131 is odd, so the bytes run through all 256 values before repeating: 0, 131, 6 (262 - 256),
  // 137 and so on. Lost or swapped pieces would show up in the comparison, which a constant fill
  // would hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131);
  Inbox<bool> accepted;
  (*host)->sendPacket(4, base::SharedBuffer(big), [&accepted](bool ok) { accepted.push(ok); });
  EXPECT_EQ(accepted.pop(), true);
  auto atPhone = phoneEvents->packets.pop();
  ASSERT_TRUE(atPhone);
  EXPECT_EQ(atPhone->first, 4);
  EXPECT_TRUE(atPhone->second == big);

  phone->close();
  EXPECT_EQ(nextClose(*phoneEvents), "orderly");
  EXPECT_EQ(nextClose(*hostEvents), "orderly") << "the relay closes the other end orderly";
}

TEST_F(RelayServiceTest, WrongTokensAndEmptyRoomsAreRefusedWithTheirCodes) {
  auto offline = std::make_shared<ChannelEvents>();
  auto phone = makePhone(kRelayKey, protocol::ChannelRole::control);
  observe(*phone, offline);
  phone->start();
  // No bridge has been started yet, so the room has no helper, and the phone's valid token does
  // not help it.
  EXPECT_EQ(nextClose(*offline), "macOffline");

  Inbox<RelayConnectionState> states;
  Inbox<std::shared_ptr<transport::PeerChannel>> channels;
  startBridge(kRelayKey, states, channels);
  ASSERT_TRUE(states.popUntil(isConnected));

  auto refused = std::make_shared<ChannelEvents>();
  // Same room as the bridge but a freshly generated key, so only the token is wrong. The helper is
  // connected by now, which rules out macOffline as the answer.
  auto stranger = makePhone(protocol::generateRelayKey(), protocol::ChannelRole::control);
  observe(*stranger, refused);
  stranger->start();
  EXPECT_EQ(nextClose(*refused), "authFailed");
  EXPECT_FALSE(channels.pop(500ms)) << "the helper never hears of a refused phone";
}

TEST_F(RelayServiceTest, AnotherHelperCannotTakeOverTheRoom) {
  Inbox<RelayConnectionState> states;
  Inbox<std::shared_ptr<transport::PeerChannel>> channels;
  startBridge(kRelayKey, states, channels);
  ASSERT_TRUE(states.popUntil(isConnected));

  Inbox<RelayConnectionState> intruderStates;
  Inbox<std::shared_ptr<transport::PeerChannel>> intruderChannels;
  // The same ID leads to the same room, while the other key yields a token that does not match the
  // first helper's.
  startBridge(protocol::generateRelayKey(), intruderStates, intruderChannels);
  // Stops at either outcome. If the intruder did get connected, the check below would fail at once
  // with that state instead of waiting for an error that never comes.
  auto refused = intruderStates.popUntil([](const RelayConnectionState& s) {
    return s.kind == RelayConnectionState::Kind::error || s.kind == RelayConnectionState::Kind::connected;
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, RelayConnectionState::Kind::error) << "refused before the upgrade, never connected";

  // The rightful helper still gets its phones.
  auto phone = makePhone(kRelayKey, protocol::ChannelRole::control);
  auto events = std::make_shared<ChannelEvents>();
  observe(*phone, events);
  phone->start();
  EXPECT_TRUE(channels.pop());
  EXPECT_FALSE(intruderChannels.pop(200ms));
}

// A bare blocking WebSocket client for playing a peer that misbehaves: one
// that stops reading, sends too much, or floods. Reads give up after 10 s of
// silence, so a test never hangs on a relay that does not answer.
class RawClient {
 public:
  // Connects and upgrades in blocking calls. Any failure returns early and leaves `open` false, so
  // callers must check it before using the socket.
  RawClient(const std::string& address, const std::string& target, const std::string& token) {
    namespace http = boost::beast::http;
    const auto colon = address.rfind(':');
    boost::beast::error_code ec;
    auto endpoints = resolver_.resolve(address.substr(0, colon), address.substr(colon + 1), ec);
    if (ec) return;
    boost::asio::connect(ws_.next_layer(), endpoints, ec);
    if (ec) return;
    timeval timeout{10, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The decorator edits the upgrade request, so it has to be set before the handshake. The relay
    // sees the token as a bearer Authorization header.
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [token](http::request<http::empty_body>& request) { request.set(http::field::authorization, "Bearer " + token); }));
    // Raised above Beast's default of 16 MiB, so that the client's own read limit does not end a
    // test about the relay's limits.
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.handshake(address, target, ec);
    open = !ec;
  }

  // The next text message; nullopt when the socket ended or stayed silent.
  std::optional<std::string> readText() {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return boost::beast::buffers_to_string(buffer.data());
  }

  // Reads until the relay ends the socket; its close code (0 without a close
  // frame), or nullopt when it stayed open through 10 s of silence.
  std::optional<int> readUntilClosed() {
    // Messages that arrive before the close are read and thrown away; only an error leaves the
    // loop.
    for (;;) {
      boost::beast::flat_buffer buffer;
      boost::beast::error_code ec;
      ws_.read(buffer, ec);
      if (!ec) continue;
      // Beast reports `closed` after a close handshake, and the reason then holds the peer's code,
      // for example 1009.
      if (ec == boost::beast::websocket::error::closed) return ws_.reason().code;
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return std::nullopt;
      return 0;
    }
  }

  bool sendBinary(std::size_t size) {
    // The binary or text choice sticks to the stream for later writes, so each send method sets it
    // again.
    ws_.binary(true);
    boost::beast::error_code ec;
    // Success means that the local socket took the bytes, not that the relay accepted the message.
    // The temporary string lives until this blocking write has returned.
    ws_.write(boost::asio::buffer(std::string(size, 'x')), ec);
    return !ec;
  }
  bool sendText(const std::string& text) {
    ws_.text(true);
    boost::beast::error_code ec;
    ws_.write(boost::asio::buffer(text), ec);
    return !ec;
  }

  bool open = false;

 private:
  // Never run, since each call on the socket is synchronous. It is declared first because the
  // resolver and the stream are constructed from it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::resolver resolver_{io_};
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
};

// A relay with small limits: one session per room, and a reader whose write
// makes no progress for a second is cut off.
class RelayLimitsTest : public RelayServiceTest {
 protected:
  // The base class is complete by the time this body runs, and gtest calls SetUp after the
  // constructor, so these arguments reach the relay's command line.
  RelayLimitsTest() { relayArguments = {"--max-sessions-per-room", "1", "--write-stall-timeout", "1"}; }

  std::string phoneTarget(protocol::ChannelRole role) const {
    return "/ws/phone/" + protocol::roomID(kMacID) + "?role=" + std::string(protocol::rawValue(role));
  }
  std::string token() const { return protocol::hostToken(kMacID, kRelayKey); }

  // Members instead of locals, so they still exist when TearDown detaches the bridge callbacks
  // that write into them.
  Inbox<RelayConnectionState> states;
  Inbox<std::shared_ptr<transport::PeerChannel>> channels;
};

TEST_F(RelayLimitsTest, ASecondSessionInAFullRoomIsRefused) {
  startBridge(kRelayKey, states, channels);
  ASSERT_TRUE(states.popUntil(isConnected));
  RawClient first(address, phoneTarget(protocol::ChannelRole::control), token());
  ASSERT_TRUE(first.open);
  // Takes the first session's channel out of the inbox. The check at the end would otherwise find
  // this one and mistake it for the refused phone's.
  auto host = channels.pop();
  ASSERT_TRUE(host);

  auto events = std::make_shared<ChannelEvents>();
  auto second = makePhone(kRelayKey, protocol::ChannelRole::video);
  observe(*second, events);
  second->start();
  // The relay's refusal arrives as a network error whose text is the reason, here "room_full".
  EXPECT_EQ(nextClose(*events), "network: room_full");
  EXPECT_FALSE(channels.pop(300ms)) << "the helper never hears of the refused phone";
}

TEST_F(RelayLimitsTest, AReaderThatStopsReadingIsCutOffNotBuffered) {
  startBridge(kRelayKey, states, channels);
  ASSERT_TRUE(states.popUntil(isConnected));
  RawClient stalled(address, phoneTarget(protocol::ChannelRole::video), token());
  ASSERT_TRUE(stalled.open);
  auto host = channels.pop();
  ASSERT_TRUE(host);
  auto hostEvents = std::make_shared<ChannelEvents>();
  observe(**host, hostEvents);
  (*host)->start();
  ASSERT_TRUE(hostEvents->ready.pop());
  // The phone reads this one message to show that its session is up. It never reads again, so what
  // the helper sends next piles up in the buffers on the way.
  const auto ready = stalled.readText();
  ASSERT_TRUE(ready && ready->find("\"ready\"") != std::string::npos) << ready.value_or("nothing");

  // The helper streams 1 MiB packets, one after the other, to a phone that
  // reads nothing more: the relay must end that phone's socket, which ends
  // the helper's side too.
  const base::SharedBuffer packet(base::Bytes(1024 * 1024, 0x17));
  // The function sends a packet and calls itself again from the completion. It holds only weak
  // references to itself and to the channel, so there is no ownership cycle and this pointer alone
  // keeps the chain going.
  auto sendNext = std::make_shared<std::function<void()>>();
  std::weak_ptr<transport::PeerChannel> weakHost = *host;
  *sendNext = [weakHost, packet, weakNext = std::weak_ptr(sendNext)] {
    auto channel = weakHost.lock();
    if (!channel) return;
    channel->sendPacket(4, packet, [weakNext](bool accepted) {
      // The chain ends by itself when a packet is not accepted or when the test has dropped
      // sendNext.
      if (auto next = weakNext.lock(); next && accepted) (*next)();
    });
  };
  (*sendNext)();
  EXPECT_EQ(nextClose(*hostEvents), "orderly") << "the relay closed the session when it cut the reader off";
  sendNext.reset();
}

TEST_F(RelayLimitsTest, OversizedMessagesEndTheSocket) {
  startBridge(kRelayKey, states, channels);
  ASSERT_TRUE(states.popUntil(isConnected));

  RawClient phone(address, phoneTarget(protocol::ChannelRole::control), token());
  ASSERT_TRUE(phone.open);
  auto host = channels.pop();
  ASSERT_TRUE(host);
  auto hostEvents = std::make_shared<ChannelEvents>();
  observe(**host, hostEvents);
  (*host)->start();
  ASSERT_TRUE(hostEvents->ready.pop());
  ASSERT_TRUE(phone.readText());
  // 4,194,305 bytes, one more than 4 MiB. The result is ignored because the relay may end the
  // socket while the write is still under way.
  phone.sendBinary(4 * 1024 * 1024 + 1);
  EXPECT_EQ(phone.readUntilClosed(), 1009) << "message too big";
  EXPECT_EQ(nextClose(*hostEvents), "orderly");
  EXPECT_FALSE(hostEvents->packets.pop(100ms)) << "nothing of it reached the helper";

  // A helper's control socket takes 64 KiB at most.
  RawClient control(address, "/ws/mac/" + protocol::roomID(kMacID), token());
  // This socket carries the same token as the connected bridge, so unlike the intruder with
  // another key it is let in, and its message size can be tested.
  ASSERT_TRUE(control.open);
  // 65,537 bytes, one more than the 64 KiB that a control message may have.
  control.sendText(std::string(64 * 1024 + 1, 'x'));
  EXPECT_EQ(control.readUntilClosed(), 1009);
}

class RelayAddressLimitTest : public RelayServiceTest {
 protected:
  RelayAddressLimitTest() { relayArguments = {"--max-connections-per-address", "2"}; }
};

TEST_F(RelayAddressLimitTest, ConnectionsBeyondTheLimitPerAddressAreClosedAtOnce) {
  // Plain TCP without any HTTP, because the limit applies to connections before an upgrade is
  // asked for. The caller owns the returned descriptor; -1 means that connecting failed.
  auto connectRaw = [&] {
    const auto colon = address.rfind(':');
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    // 300,000 microseconds: a recv on a connection that the relay keeps open and silent gives up
    // after 0.3 s with -1.
    timeval timeout{0, 300 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
  };
  // 0: closed by the relay; -1: still open when the read gave up.
  auto readResult = [](int fd) {
    char byte = 0;
    return static_cast<int>(::recv(fd, &byte, 1, 0));
  };
  const int a = connectRaw();
  const int b = connectRaw();
  const int c = connectRaw();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  // A successful connect proves nothing, since the kernel can complete it before the relay accepts
  // the socket. Only the end of file read here shows that the relay turned it away.
  EXPECT_EQ(readResult(c), 0) << "the third connection from one address";
  EXPECT_EQ(readResult(a), -1) << "the first two stay";
  ::close(a);
  ::close(c);
  // A freed place is taken again (the relay counts the closed one out).
  int d = -1;
  // The relay notices the closed connection in its own time, so an early attempt may still be
  // refused. A read of 0 means refused, so close and retry; -1 means that the connection stayed
  // open and holds the freed place next to b.
  for (int attempt = 0; attempt < 20 && d < 0; ++attempt) {
    d = connectRaw();
    if (d >= 0 && readResult(d) == 0) {
      ::close(d);
      d = -1;
    }
  }
  EXPECT_GE(d, 0);
  ::close(b);
  if (d >= 0) ::close(d);
}

// wss:// end to end: the relay with a certificate from a private authority
// that the clients trust through SSL_CERT_FILE (the system store's override).
class RelayTlsTest : public RelayServiceTest {
 protected:
  // Certificates, arguments and environment are prepared in the constructor because SetUp launches
  // the relay with them.
  RelayTlsTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-relay-tls-XXXXXX").string();
    if (::mkdtemp(pattern.data())) directory = pattern;
    const std::string d = directory;
    // Makes a self-signed authority, then a relay certificate signed by it. The subjectAltName
    // goes through an extension file and lists only DNS:localhost, which is what makes the
    // connection by address fail later. The && chain turns any failed step into a non-zero status.
    const std::string script =
        "cd '" + d + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
        "-out ca.pem -days 2 -subj '/CN=Corvane Test CA' && openssl req -newkey ec -pkeyopt "
        "ec_paramgen_curve:P-256 -nodes -keyout relay.key -out relay.csr -subj '/CN=localhost' && printf "
        "'subjectAltName=DNS:localhost\n' > ext && openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key "
        "-CAcreateserial -out relay.pem -days 2 -extfile ext";
    // The parentheses run the chain in a subshell, so the redirection silences each command in it
    // and not just the last.
    madeCertificates = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    relayArguments = {"--cert", d + "/relay.pem", "--key", d + "/relay.key"};
    ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  }
  // Runs after TearDown, so the relay has already ended when its key and certificate are deleted.
  ~RelayTlsTest() override {
    ::unsetenv("SSL_CERT_FILE");
    // With an error_code, remove_all reports failure through it instead of throwing a filesystem
    // error out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }

  std::string port() const { return address.substr(address.rfind(':') + 1); }

  std::string directory;
  bool madeCertificates = false;
};

TEST_F(RelayTlsTest, HelperAndPhoneMeetOverVerifiedTlsAndAWrongNameIsRefused) {
  ASSERT_TRUE(madeCertificates) << "openssl could not make the test certificates";
  Inbox<RelayConnectionState> states;
  Inbox<std::shared_ptr<transport::PeerChannel>> channels;
  onMain([&] {
    transport::relay::MacRelayBridgeServices services;
    services.runtime = &runtime;
    services.webSockets = webSockets;
    services.crypto = crypto;
    services.webSocketBaseURL = [base = "wss://localhost:" + port()] { return base; };
    auto bridge = std::make_shared<transport::relay::MacRelayBridge>(std::move(services));
    bridge->onStateChange = [&states](RelayConnectionState state) { states.push(state); };
    bridge->onIncomingChannel = [&channels](std::shared_ptr<transport::PeerChannel> c) { channels.push(c); };
    bridge->configure(kMacID, kRelayKey);
    bridges.push_back(bridge);
  });
  ASSERT_TRUE(states.popUntil(isConnected));

  // Only the host name varies between the two phones. Port, room, token and cipher are the same,
  // so a different outcome comes from the name check.
  auto makeTlsPhone = [&](const std::string& host) {
    transport::relay::RelayChannelParameters parameters;
    parameters.url = "wss://" + host + ":" + port() + "/ws/phone/" + protocol::roomID(kMacID) + "?role=control";
    parameters.hostTokenHeader = protocol::hostToken(kMacID, kRelayKey);
    parameters.makeCipherOnReady = [this](const std::string& sid) {
      return std::make_shared<transport::relay::RelayCipher>(*crypto, kMacID, kRelayKey, sid,
                                                             protocol::ChannelRole::control, false);
    };
    parameters.queue = runtime.makeQueue("phone");
    parameters.sendQueue = runtime.makeQueue("phone-send");
    parameters.webSockets = webSockets;
    return std::make_shared<transport::relay::PhoneRelayChannel>(std::move(parameters));
  };

  auto phoneEvents = std::make_shared<ChannelEvents>();
  auto phone = makeTlsPhone("localhost");
  observe(*phone, phoneEvents);
  phone->start();
  auto host = channels.pop();
  ASSERT_TRUE(host);
  auto hostEvents = std::make_shared<ChannelEvents>();
  observe(**host, hostEvents);
  (*host)->start();
  ASSERT_TRUE(phoneEvents->ready.pop());
  phone->sendPacket(8, base::SharedBuffer::copyOf(std::string_view("sealed twice")), nullptr);
  auto atHost = hostEvents->packets.pop();
  ASSERT_TRUE(atHost);
  EXPECT_EQ(std::string(atHost->second.begin(), atHost->second.end()), "sealed twice");

  // The certificate names localhost, not the address.
  auto wrongEvents = std::make_shared<ChannelEvents>();
  auto wrong = makeTlsPhone("127.0.0.1");
  observe(*wrong, wrongEvents);
  wrong->start();
  const std::string refused = nextClose(*wrongEvents);
  // Looks for part of the text because the TLS library's message carries more around it.
  EXPECT_NE(refused.find("certificate verify failed"), std::string::npos) << refused;
}

TEST(RelayCipherOnOpenSslTest, TheTwoSidesInteroperate) {
  platform::net::OpenSslCrypto crypto;
  using transport::relay::OpenedFrame;
  using transport::relay::RelayCipher;
  RelayCipher mac(crypto, "ABCDEFGHJKMNPQRS", kRelayKey, "sid-1", protocol::ChannelRole::video, true);
  // The same ID in lower case with dashes. This side can open the helper's frame only if both
  // spellings lead to the same keys.
  RelayCipher phone(crypto, "abcd-efgh-jkmn-pqrs", kRelayKey, "sid-1", protocol::ChannelRole::video, false);
  RelayCipher otherRole(crypto, "ABCDEFGHJKMNPQRS", kRelayKey, "sid-1", protocol::ChannelRole::control, false);
  const base::Bytes payload(100000, 0x5a);
  // std::get throws if sealing returned an error, which fails the test here.
  auto frame = std::get<base::SharedBuffer>(mac.seal(4, payload));
  // Sealing adds a fixed 25 bytes, so 100,000 bytes of payload make a frame of 100,025.
  EXPECT_EQ(frame.size(), payload.size() + 25);
  EXPECT_TRUE(std::holds_alternative<transport::relay::RelayCipherError>(otherRole.open(frame.span())));
  // The helper cannot open its own frame: the two directions are kept apart, so a frame sent back
  // to its sender is rejected.
  EXPECT_TRUE(std::holds_alternative<transport::relay::RelayCipherError>(mac.open(frame.span())));
  auto opened = phone.open(frame.span());
  ASSERT_TRUE(std::holds_alternative<OpenedFrame>(opened));
  EXPECT_EQ(std::get<OpenedFrame>(opened).payload.toBytes(), payload);
}

}  // namespace
}  // namespace corvane
