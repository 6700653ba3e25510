#pragma once

// RelayChannel: a PeerChannel over one WebSocket through the relay service,
// so a session serves a phone that is away from home exactly as one on the
// local network. It authenticates to the relay with a bearer token, waits up
// to 12 s for the relay's "ready", keeps the socket alive with a text "ping"
// every 20 s, seals every outgoing frame and opens every incoming one with
// its RelayCipher, and maps the ways a WebSocket ends onto TransportError.
//
// Queues: everything except sending runs on `queue` (connection set-up,
// receiving, delivery, timers, teardown, every callback); frames are sealed
// and handed to the socket on `sendQueue`, one at a time, so they leave in the
// order of their sequence numbers. The two share only SendState, behind a
// small lock never held across a call out. Timers, socket events and queued
// work hold the channel weakly; the owner holds it strongly.
//
// The helper's channels get their cipher at construction (the relay's "open"
// named the session). The phone's learn the session ID from the relay's
// "ready" and build their cipher from it (makeCipherOnReady).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/queue.hpp"
#include "platform/web_socket.hpp"
#include "protocol/messages.hpp"
#include "transport/peer_channel.hpp"
#include "transport/relay/relay_cipher.hpp"

namespace corvane::transport::relay {

inline constexpr double kRelayHandshakeTimeoutSeconds = 12.0;
inline constexpr double kRelayKeepaliveSeconds = 20.0;
inline constexpr double kRelayKeepaliveLeewaySeconds = 2.0;
inline constexpr std::size_t kRelayMaxMessageSize = 4 * 1024 * 1024;

// Close codes and reasons shared with the relay service.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseAuthFailed = 4001;
inline constexpr std::uint16_t kCloseMacOffline = 4004;
inline constexpr std::string_view kReasonAuthFailed = "auth_failed";
inline constexpr std::string_view kReasonMacOffline = "mac_offline";

// The error a close frame stands for (nullopt: an orderly close).
std::optional<TransportError> transportErrorForClose(std::uint16_t code, const std::optional<std::string>& reason);

struct RelayChannelParameters {
  std::optional<std::string> url;              // absent: "Invalid relay URL" at start
  std::optional<std::string> hostTokenHeader;  // the bearer token
  std::shared_ptr<RelayCipher> cipher;
  // Phone side: builds the cipher from the "sid" of the relay's "ready".
  std::function<std::shared_ptr<RelayCipher>(const std::string& sessionID)> makeCipherOnReady;
  base::QueuePtr queue;
  base::QueuePtr sendQueue;
  std::shared_ptr<platform::WebSocketFactory> webSockets;
};

template <class Incoming, class Outgoing>
class RelayChannel final : public BasicPeerChannel<Incoming, Outgoing>,
                           public std::enable_shared_from_this<RelayChannel<Incoming, Outgoing>> {
 public:
  using PacketCompletion = typename BasicPeerChannel<Incoming, Outgoing>::PacketCompletion;

  explicit RelayChannel(RelayChannelParameters parameters);
  ~RelayChannel() override;

  RelayChannel(const RelayChannel&) = delete;
  RelayChannel& operator=(const RelayChannel&) = delete;

  bool isRemote() const override { return true; }

  void start() override;
  void send(Outgoing message) override;
  void sendPacket(std::uint8_t kind, base::SharedBuffer payload, PacketCompletion completion) override;
  void close() override;

  const base::QueuePtr& queue() const { return queue_; }

 private:
  void connect();
  void receiveNext(const platform::WebSocketTaskPtr& task);
  void handleMessage(const platform::WebSocketMessage& message);
  void handleReadyText(std::string_view text);
  void startKeepalive();
  void handlePeerClose(std::uint16_t code, const std::optional<std::string>& reason);
  void handleComplete(const std::optional<platform::NetworkError>& error);
  void sendFrame(std::uint8_t kind, std::span<const std::uint8_t> payload, PacketCompletion completion);
  void teardown(std::optional<TransportError> error, std::optional<std::uint16_t> closeCode, std::string reason);

  struct SendState {
    bool finished = false;
    platform::WebSocketTaskPtr task;
    std::shared_ptr<RelayCipher> cipher;
  };

  std::optional<std::string> url_;
  std::optional<std::string> hostTokenHeader_;
  std::function<std::shared_ptr<RelayCipher>(const std::string&)> makeCipherOnReady_;
  base::QueuePtr queue_;
  base::QueuePtr sendQueue_;
  std::shared_ptr<platform::WebSocketFactory> webSockets_;

  std::mutex sendLock_;
  SendState sendState_;
  // Read on `queue` only: the receive path's own reference to the cipher.
  std::shared_ptr<RelayCipher> receiveCipher_;

  base::WorkItem handshakeTimer_;
  base::TimerHandle keepaliveTimer_;
  bool isReady_ = false;
  bool startRequested_ = false;
  std::optional<TransportError> pendingCloseError_;
  bool closedByPeer_ = false;
};

extern template class RelayChannel<protocol::ClientMessage, protocol::ServerMessage>;
extern template class RelayChannel<protocol::ServerMessage, protocol::ClientMessage>;

using HostRelayChannel = RelayChannel<protocol::ClientMessage, protocol::ServerMessage>;
using PhoneRelayChannel = RelayChannel<protocol::ServerMessage, protocol::ClientMessage>;

}  // namespace corvane::transport::relay
