// The relay path on real sockets: the helper's bridge and session channels
// and a phone's relay channel, all with real cipher and Beast sockets,
// through the real corvane-relay process on loopback.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "child_process.hpp"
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

template <class T>
class Inbox {
 public:
  void push(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
    changed_.notify_all();
  }
  std::optional<T> pop(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  // Pops until `match` holds; nullopt when the inbox stays silent for the timeout.
  template <class F>
  std::optional<T> popUntil(F match, std::chrono::milliseconds silence = 10s) {
    while (auto value = pop(silence)) {
      if (match(*value)) return value;
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
};

constexpr std::string_view kMacID = "ABCDEFGHJKMNPQRS";
const std::string kRelayKey = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80";

struct ChannelEvents {
  Inbox<int> ready;
  Inbox<std::pair<std::uint8_t, base::Bytes>> packets;
  Inbox<std::string> messages;
  Inbox<std::optional<TransportError>> closes;
};

template <class Channel>
void observe(Channel& channel, const std::shared_ptr<ChannelEvents>& events) {
  channel.onReady = [events] { events->ready.push(1); };
  channel.onPacket = [events](std::uint8_t kind, base::SharedBuffer payload) {
    events->packets.push({kind, payload.toBytes()});
  };
  channel.onMessage = [events](auto message) { events->messages.push(std::string(message.index() ? "other" : "first")); };
  channel.onClose = [events](std::optional<TransportError> error) { events->closes.push(error); };
}

class RelayServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{CORVANE_BINARY_DIR "/tools/relay/corvane-relay", "--listen", "127.0.0.1:0"});
    auto line = relay->readLine(10s);
    ASSERT_TRUE(line) << relay->drainStderr();
    constexpr std::string_view kPrefix = "Relay listening on ";
    ASSERT_EQ(line->rfind(kPrefix, 0), 0u) << *line;
    address = line->substr(kPrefix.size());
    mainThread = std::thread([this] { runtime.run(); });
  }

  void TearDown() override {
    onMain([this] {
      // The inboxes the callbacks write into belonged to the test body.
      for (auto& bridge : bridges) {
        bridge->onStateChange = nullptr;
        bridge->onIncomingChannel = nullptr;
        bridge->disable();
      }
      bridges.clear();
    });
    runtime.stop();
    if (mainThread.joinable()) mainThread.join();
    relay->signal(SIGTERM);
    relay->wait(10s);
  }

  // Runs `task` on the main queue and waits for it.
  void onMain(std::function<void()> task) {
    Inbox<int> done;
    runtime.mainQueue()->async([&] {
      task();
      done.push(1);
    });
    done.pop(30s);
  }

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
      bridge->configure(kMacID, relayKey);
      bridges.push_back(bridge);
    });
    return bridge;
  }

  std::shared_ptr<transport::relay::PhoneRelayChannel> makePhone(const std::string& relayKey,
                                                                 protocol::ChannelRole role,
                                                                 std::string_view macID = kMacID) {
    transport::relay::RelayChannelParameters parameters;
    parameters.url = "ws://" + address + "/ws/phone/" + protocol::roomID(macID) + "?role=" +
                     std::string(protocol::rawValue(role));
    parameters.hostTokenHeader = protocol::hostToken(macID, relayKey);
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

  static bool isConnected(const RelayConnectionState& s) { return s.kind == RelayConnectionState::Kind::connected; }

  std::unique_ptr<testing::ChildProcess> relay;
  std::string address;
  platform::asio::AsioRuntime runtime;
  std::thread mainThread;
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
  EXPECT_EQ(nextClose(*offline), "macOffline");

  Inbox<RelayConnectionState> states;
  Inbox<std::shared_ptr<transport::PeerChannel>> channels;
  startBridge(kRelayKey, states, channels);
  ASSERT_TRUE(states.popUntil(isConnected));

  auto refused = std::make_shared<ChannelEvents>();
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
  startBridge(protocol::generateRelayKey(), intruderStates, intruderChannels);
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

TEST(RelayCipherOnOpenSslTest, TheTwoSidesInteroperate) {
  platform::net::OpenSslCrypto crypto;
  using transport::relay::OpenedFrame;
  using transport::relay::RelayCipher;
  RelayCipher mac(crypto, "ABCDEFGHJKMNPQRS", kRelayKey, "sid-1", protocol::ChannelRole::video, true);
  RelayCipher phone(crypto, "abcd-efgh-jkmn-pqrs", kRelayKey, "sid-1", protocol::ChannelRole::video, false);
  RelayCipher otherRole(crypto, "ABCDEFGHJKMNPQRS", kRelayKey, "sid-1", protocol::ChannelRole::control, false);
  const base::Bytes payload(100000, 0x5a);
  auto frame = std::get<base::SharedBuffer>(mac.seal(4, payload));
  EXPECT_EQ(frame.size(), payload.size() + 25);
  EXPECT_TRUE(std::holds_alternative<transport::relay::RelayCipherError>(otherRole.open(frame.span())));
  EXPECT_TRUE(std::holds_alternative<transport::relay::RelayCipherError>(mac.open(frame.span())));
  auto opened = phone.open(frame.span());
  ASSERT_TRUE(std::holds_alternative<OpenedFrame>(opened));
  EXPECT_EQ(std::get<OpenedFrame>(opened).payload.toBytes(), payload);
}

}  // namespace
}  // namespace corvane
