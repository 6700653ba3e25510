// The local channel over real sockets on loopback: the TLS-PSK listener and
// connection of platform/linux under MessageChannel, against our own phone
// side and against an independent peer (openssl s_client).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <filesystem>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/bytes.hpp"
#include "child_process.hpp"
#include "platform/linux/asio/asio_runtime.hpp"
#include "platform/linux/net/tls_connection.hpp"
#include "platform/linux/net/tls_listener.hpp"
#include "protocol/json_codec.hpp"
#include "protocol/pairing_identity.hpp"
#include "protocol/protocol_constants.hpp"
#include "transport/local_channel_parameters.hpp"
#include "transport/message_channel.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using transport::TransportError;

// A thread-safe mailbox the channels' queues post into and the test thread
// waits on.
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

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
};

// What a close looked like, for comparing: "orderly", "authFailed",
// "network: <text>", or "no close" when none came in time.
std::string describe(const std::optional<std::optional<TransportError>>& close) {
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

std::string hex(const base::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string frame(std::uint8_t kind, std::string_view payload) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(kind);
  base::putU32(reinterpret_cast<std::uint8_t*>(out.data()) + 1, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

constexpr const char* kCode = "TESTC0DE";
constexpr const char* kHello = R"({"hello":{"role":"control","deviceName":"Peer","version":4}})";

// A minimal host: every accepted connection becomes a HostMessageChannel that
// answers hello with welcome and ping with pong. What the channels report
// lives in a shared state that their callbacks keep alive, so a report that
// arrives while the test object is being destroyed lands nowhere harmful.
class LoopbackHost {
 public:
  explicit LoopbackHost(platform::asio::AsioRuntime& runtime, double handshakeTimeout = 10.0)
      : runtime_(runtime),
        factory_(runtime, platform::net::TlsListenerFactory::Options{handshakeTimeout, false}),
        queue_(runtime.makeQueue("test-host")) {}

  ~LoopbackHost() {
    if (listener_) listener_->cancel();
    std::lock_guard lock(state_->mutex);
    for (auto& channel : state_->channels) channel->close();
  }

  // Listens on `port` (0: any free port); returns the port, or 0 when the
  // listener failed.
  std::uint16_t start(const std::string& code, std::uint16_t port = 0) {
    auto parameters = transport::localChannelParameters(code);
    parameters.port = port;
    auto made = factory_.makeListener(parameters);
    listener_ = std::get<platform::ListenerPtr>(made);
    auto ready = std::make_shared<Inbox<std::uint16_t>>();
    listener_->setStateHandler([ready](const platform::ListenerState& state) {
      if (state.kind == platform::ListenerState::Kind::ready) ready->push(state.port);
      if (state.kind == platform::ListenerState::Kind::failed) ready->push(0);
    });
    listener_->setNewConnectionHandler([&runtime = runtime_, state = state_](platform::ConnectionPtr connection) {
      accept(runtime, state, connection);
    });
    listener_->start(queue_);
    auto bound = ready->pop();
    EXPECT_TRUE(bound.has_value());
    return bound.value_or(0);
  }

  void cancel() { listener_->cancel(); }

 private:
  struct State {
    Inbox<std::optional<TransportError>> closes;
    Inbox<protocol::ClientMessage> messages;
    Inbox<std::pair<std::uint8_t, std::size_t>> packets;
    std::mutex mutex;
    std::vector<std::shared_ptr<transport::HostMessageChannel>> channels;
  };

  static void accept(platform::asio::AsioRuntime& runtime, const std::shared_ptr<State>& state,
                     const platform::ConnectionPtr& connection) {
    auto channel = std::make_shared<transport::HostMessageChannel>(connection, runtime.makeQueue("pallimo.client-net"));
    std::weak_ptr<transport::HostMessageChannel> weak = channel;
    channel->onMessage = [state, weak](protocol::ClientMessage message) {
      auto self = weak.lock();
      if (std::holds_alternative<protocol::client::Hello>(message)) {
        protocol::server::Welcome welcome;
        welcome.macName = "Loopback";
        welcome.protocolVersion = protocol::kProtocolVersion;
        if (self) self->send(welcome);
      } else if (std::holds_alternative<protocol::client::Ping>(message)) {
        if (self) self->send(protocol::server::Pong{});
      }
      state->messages.push(std::move(message));
    };
    channel->onPacket = [state](std::uint8_t kind, base::SharedBuffer payload) {
      state->packets.push({kind, payload.size()});
    };
    channel->onClose = [state](std::optional<TransportError> error) { state->closes.push(error); };
    {
      std::lock_guard lock(state->mutex);
      state->channels.push_back(channel);
    }
    channel->start();
  }

  platform::asio::AsioRuntime& runtime_;
  platform::net::TlsListenerFactory factory_;
  base::QueuePtr queue_;
  platform::ListenerPtr listener_;
  std::shared_ptr<State> state_ = std::make_shared<State>();

 public:
  Inbox<std::optional<TransportError>>& closes = state_->closes;
  Inbox<protocol::ClientMessage>& messages = state_->messages;
  Inbox<std::pair<std::uint8_t, std::size_t>>& packets = state_->packets;
};

// Our own phone side: a PhoneMessageChannel over a TLS client connection.
// Its inboxes are shared with the channel's callbacks for the same reason.
struct LoopbackPhone {
  struct Inboxes {
    Inbox<bool> ready;
    Inbox<protocol::ServerMessage> messages;
    Inbox<std::optional<TransportError>> closes;
  };

  LoopbackPhone(platform::asio::AsioRuntime& runtime, std::uint16_t port, const std::string& code) {
    connection = platform::net::makeTlsClientConnection(
        runtime, {"127.0.0.1", port, protocol::localPresharedKey(code), std::string(protocol::kPskIdentity), 10.0});
    channel = std::make_shared<transport::PhoneMessageChannel>(connection, runtime.makeQueue("test-phone"));
    channel->onReady = [inboxes = inboxes] { inboxes->ready.push(true); };
    channel->onMessage = [inboxes = inboxes](protocol::ServerMessage message) {
      inboxes->messages.push(std::move(message));
    };
    channel->onClose = [inboxes = inboxes](std::optional<TransportError> error) { inboxes->closes.push(error); };
    channel->start();
  }
  ~LoopbackPhone() { channel->close(); }

  std::shared_ptr<Inboxes> inboxes = std::make_shared<Inboxes>();
  Inbox<bool>& ready = inboxes->ready;
  Inbox<protocol::ServerMessage>& messages = inboxes->messages;
  Inbox<std::optional<TransportError>>& closes = inboxes->closes;
  platform::ConnectionPtr connection;
  std::shared_ptr<transport::PhoneMessageChannel> channel;
};

std::vector<std::string> sClientArguments(std::uint16_t port, const std::string& code, const std::string& version) {
  return {"openssl",   "s_client",   version,         "-psk",       hex(protocol::localPresharedKey(code)),
          "-psk_identity", std::string(protocol::kPskIdentity), "-cipher", "PSK-AES128-GCM-SHA256",
          "-connect",  "127.0.0.1:" + std::to_string(port),   "-quiet", "-nocommands"};
}

class TlsChannelTest : public ::testing::Test {
 protected:
  platform::asio::AsioRuntime runtime{2};
};

TEST_F(TlsChannelTest, PhoneChannelSaysHelloAndPings) {
  LoopbackHost host(runtime);
  const auto port = host.start(kCode);
  // The phone scanned the code in lower case: the key comes from its
  // normalised form either way.
  LoopbackPhone phone(runtime, port, "testc0de");
  ASSERT_TRUE(phone.ready.pop());
  phone.channel->send(protocol::client::Hello{protocol::ChannelRole::control, "Phone", 4});
  auto welcome = phone.messages.pop();
  ASSERT_TRUE(welcome);
  ASSERT_TRUE(std::holds_alternative<protocol::server::Welcome>(*welcome));
  EXPECT_EQ(std::get<protocol::server::Welcome>(*welcome).protocolVersion, 4);

  phone.channel->send(protocol::client::Ping{});
  auto pong = phone.messages.pop();
  ASSERT_TRUE(pong);
  EXPECT_TRUE(std::holds_alternative<protocol::server::Pong>(*pong));

  // Packets travel too, with their completion.
  Inbox<bool> accepted;
  phone.channel->sendPacket(8, base::SharedBuffer(base::Bytes(100'000, 1)), [&](bool ok) { accepted.push(ok); });
  EXPECT_EQ(accepted.pop(), true);
  EXPECT_EQ(host.packets.pop(), (std::pair<std::uint8_t, std::size_t>{8, 100'000}));

  phone.channel->close();
  EXPECT_EQ(describe(phone.closes.pop()), "orderly");
  // The host sees the stream end without an error.
  EXPECT_EQ(describe(host.closes.pop()), "orderly");
}

// The accepted side of a connection to `port` in this process: the socket
// whose own port is the listener's and that has a peer.
int acceptedSocket(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_storage local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) continue;
    std::uint16_t localPort = 0;
    if (local.ss_family == AF_INET) localPort = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6) localPort = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    if (localPort == port) return fd;
  }
  return -1;
}

// A phone that walks out of range is noticed within seconds: keep-alive
// probes after 3 s of silence, every 2 s, 3 of them; and small control
// messages are not held back by Nagle's algorithm.
TEST_F(TlsChannelTest, AcceptedConnectionsCarryTheTcpOptions) {
  LoopbackHost host(runtime);
  const auto port = host.start(kCode);
  LoopbackPhone phone(runtime, port, kCode);
  ASSERT_TRUE(phone.ready.pop());
  const int fd = acceptedSocket(port);
  ASSERT_GE(fd, 0);
  auto option = [fd](int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
  };
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 3);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 2);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
}

TEST_F(TlsChannelTest, IndependentPeerCompletesHelloWelcome) {
  LoopbackHost host(runtime);
  const auto port = host.start(kCode);
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    testing::ChildProcess peer(sClientArguments(port, kCode, version));
    ASSERT_TRUE(peer.writeAll(frame(1, kHello)));
    const std::string header = peer.readExactly(5, 10s);
    ASSERT_EQ(header.size(), 5u) << peer.drainStderr();
    EXPECT_EQ(header[0], 1);
    const auto length = base::getU32(reinterpret_cast<const std::uint8_t*>(header.data()) + 1);
    const std::string payload = peer.readExactly(length, 10s);
    auto welcome = protocol::decodeServerMessage(payload);
    ASSERT_TRUE(welcome) << payload;
    EXPECT_TRUE(std::holds_alternative<protocol::server::Welcome>(*welcome));
    auto hello = host.messages.pop();
    ASSERT_TRUE(hello);
    EXPECT_EQ(std::get<protocol::client::Hello>(*hello).deviceName, "Peer");
    peer.signal(SIGTERM);
    EXPECT_EQ(describe(host.closes.pop()), "orderly");
  }
}

TEST_F(TlsChannelTest, WrongKeyFailsTheHandshakeOnBothSides) {
  LoopbackHost host(runtime);
  const auto port = host.start(kCode);

  testing::ChildProcess peer(sClientArguments(port, "OTHERC0DE", "-tls1_2"));
  EXPECT_NE(peer.wait(10s), std::optional<int>(0));
  EXPECT_EQ(describe(host.closes.pop()), "authFailed");

  LoopbackPhone phone(runtime, port, "OTHERC0DE");
  EXPECT_EQ(describe(phone.closes.pop()), "authFailed");
  EXPECT_EQ(describe(host.closes.pop()), "authFailed");
  EXPECT_FALSE(phone.ready.pop(0ms));
}

TEST_F(TlsChannelTest, InboundLimitOnTheWire) {
  LoopbackHost host(runtime);
  const auto port = host.start(kCode);
  auto connection = platform::net::makeTlsClientConnection(
      runtime, {"127.0.0.1", port, protocol::localPresharedKey(kCode), std::string(protocol::kPskIdentity), 10.0});
  auto queue = runtime.makeQueue("test-raw");
  Inbox<bool> ready;
  connection->setStateHandler([&](const platform::ConnectionState& state) {
    if (state.kind == platform::ConnectionState::Kind::ready) ready.push(true);
  });
  connection->start(queue);
  ASSERT_TRUE(ready.pop());

  // Exactly 16 MiB is accepted...
  base::Bytes big(5 + 16'777'216, 0x5A);
  big[0] = 8;
  base::putU32(big.data() + 1, 16'777'216);
  connection->send(base::SharedBuffer(std::move(big)), [](auto) {});
  EXPECT_EQ(host.packets.pop(), (std::pair<std::uint8_t, std::size_t>{8, 16'777'216}));

  // ...one byte more closes the channel with no error.
  base::Bytes header(5);
  header[0] = 8;
  base::putU32(header.data() + 1, 16'777'217);
  connection->send(base::SharedBuffer(std::move(header)), [](auto) {});
  EXPECT_EQ(describe(host.closes.pop()), "orderly");

  // The phone side sees its stream end.
  Inbox<bool> ended;
  connection->receive(5, [&](base::SharedBuffer data, bool complete, std::optional<platform::NetworkError> error) {
    ended.push(data.empty() && (complete || error));
  });
  EXPECT_EQ(ended.pop(), true);
  connection->setStateHandler({});
  connection->cancel();
}

TEST_F(TlsChannelTest, SilentPeerIsDroppedAtTheHandshakeDeadline) {
  LoopbackHost host(runtime, 0.5);
  const auto port = host.start(kCode);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  EXPECT_EQ(describe(host.closes.pop()), "network: TLS handshake timed out");
  // The host closed its end: the silent peer reads end of file.
  pollfd readable{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
}

TEST_F(TlsChannelTest, ARotationRebuildsTheListenerOnTheSamePort) {
  // What a pairing rotation does: cancel the listener, then at once listen
  // again on the same port with the new code's key.
  LoopbackHost before(runtime);
  const auto port = before.start(kCode);
  ASSERT_NE(port, 0);
  before.cancel();
  LoopbackHost after(runtime);
  ASSERT_EQ(after.start("NEWC0DE2", port), port);

  LoopbackPhone stale(runtime, port, kCode);
  EXPECT_EQ(describe(stale.closes.pop()), "authFailed");
  LoopbackPhone fresh(runtime, port, "NEWC0DE2");
  EXPECT_TRUE(fresh.ready.pop());
  EXPECT_EQ(describe(before.closes.pop(100ms)), "no close") << "nothing reached the cancelled listener";
}

TEST_F(TlsChannelTest, NothingAnswersOnACancelledListenersPort) {
  std::uint16_t port = 0;
  {
    LoopbackHost host(runtime);
    port = host.start(kCode);
  }
  LoopbackPhone phone(runtime, port, kCode);
  EXPECT_EQ(describe(phone.closes.pop()), "network: Connection refused");
}

}  // namespace
}  // namespace corvane
