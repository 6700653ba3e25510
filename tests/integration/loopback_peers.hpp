#pragma once

// Test support for the local channel over real sockets on loopback: a minimal
// host (the TLS-PSK listener of platform/linux under HostMessageChannel) and
// our own phone side, with thread-safe inboxes the channels' queues post into
// and the test thread waits on. Phones may connect from any loopback address
// (127.0.0.2, ...), so tests can play several sources.

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/bytes.hpp"
#include "platform/linux/asio/asio_runtime.hpp"
#include "platform/linux/net/tls_connection.hpp"
#include "platform/linux/net/tls_listener.hpp"
#include "protocol/json_codec.hpp"
#include "protocol/pairing_identity.hpp"
#include "protocol/protocol_constants.hpp"
#include "transport/local_channel_parameters.hpp"
#include "transport/message_channel.hpp"

namespace corvane::testing {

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

// What a close looked like, for comparing: "orderly", "authFailed",
// "network: <text>", or "no close" when none came in time.
inline std::string describe(const std::optional<std::optional<TransportError>>& close) {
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

inline std::string hex(const base::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

inline std::string frame(std::uint8_t kind, std::string_view payload) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(kind);
  base::putU32(reinterpret_cast<std::uint8_t*>(out.data()) + 1, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

inline constexpr const char* kCode = "TESTC0DE";
inline constexpr const char* kHello = R"({"hello":{"role":"control","deviceName":"Peer","version":4}})";

// A minimal host: every accepted connection becomes a HostMessageChannel that
// answers hello with welcome and ping with pong. What the channels report
// lives in a shared state that their callbacks keep alive, so a report that
// arrives while the test object is being destroyed lands nowhere harmful.
class LoopbackHost {
 public:
  explicit LoopbackHost(platform::asio::AsioRuntime& runtime, double handshakeTimeout = 10.0)
      : LoopbackHost(runtime, defaultOptions(handshakeTimeout)) {}

  static platform::net::TlsListenerFactory::Options defaultOptions(double handshakeTimeout = 10.0) {
    platform::net::TlsListenerFactory::Options options;
    options.handshakeTimeoutSeconds = handshakeTimeout;
    options.advertise = false;
    return options;
  }

  // `replyBytes`: each ping is answered with a clipboard of that many bytes
  // too (a host that has something large to say).
  LoopbackHost(platform::asio::AsioRuntime& runtime, platform::net::TlsListenerFactory::Options options,
               transport::MessageChannelLimits limits = {}, std::size_t replyBytes = 0)
      : runtime_(runtime), factory_(runtime, std::move(options)), queue_(runtime.makeQueue("test-host")) {
    state_->limits = limits;
    state_->replyBytes = replyBytes;
  }

  ~LoopbackHost() {
    if (listener_) listener_->cancel();
    // Let go of the channels here: a close still on its way when the runtime
    // stops would otherwise leave each channel and the state holding the
    // other.
    std::vector<std::shared_ptr<transport::HostMessageChannel>> channels;
    {
      std::lock_guard lock(state_->mutex);
      channels.swap(state_->channels);
    }
    for (auto& channel : channels) channel->close();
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
    transport::MessageChannelLimits limits;
    std::size_t replyBytes = 0;
  };

  static void accept(platform::asio::AsioRuntime& runtime, const std::shared_ptr<State>& state,
                     const platform::ConnectionPtr& connection) {
    auto channel = std::make_shared<transport::HostMessageChannel>(connection, runtime.makeQueue("pallimo.client-net"),
                                                                   state->limits);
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
        if (self && state->replyBytes > 0) self->send(protocol::server::Clipboard{std::string(state->replyBytes, 'x')});
      }
      state->messages.push(std::move(message));
    };
    channel->onPacket = [state](std::uint8_t kind, base::SharedBuffer payload) {
      state->packets.push({kind, payload.size()});
    };
    // A closed channel is let go, so a flood leaves nothing behind.
    channel->onClose = [state, weak](std::optional<TransportError> error) {
      {
        std::lock_guard lock(state->mutex);
        std::erase_if(state->channels, [&](const auto& held) { return held == weak.lock(); });
      }
      state->closes.push(error);
    };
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

  LoopbackPhone(platform::asio::AsioRuntime& runtime, std::uint16_t port, const std::string& code,
                const std::string& from = {}) {
    connection = platform::net::makeTlsClientConnection(
        runtime,
        {"127.0.0.1", port, protocol::localPresharedKey(code), std::string(protocol::kPskIdentity), 10.0, from});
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

inline std::vector<std::string> sClientArguments(std::uint16_t port, const std::string& code, const std::string& version) {
  return {"openssl",   "s_client",   version,         "-psk",       hex(protocol::localPresharedKey(code)),
          "-psk_identity", std::string(protocol::kPskIdentity), "-cipher", "PSK-AES128-GCM-SHA256",
          "-connect",  "127.0.0.1:" + std::to_string(port),   "-quiet", "-nocommands"};
}

}  // namespace corvane::testing
