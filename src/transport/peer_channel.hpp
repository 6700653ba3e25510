#pragma once

// PeerChannel: the transport-neutral channel a session talks through. It
// delivers decoded JSON messages and typed binary packets, and sends the same
// two things back. The local TLS channel (MessageChannel) and the relay
// channel (RelayChannel) implement it; the session only sees isRemote().
//
// Callbacks are set by the owner before start() and are invoked on the
// channel's own queue, never on the main thread. send, sendPacket and close
// may be called from any thread. After the channel finished, onClose has run
// exactly once, every callback is cleared, send does nothing and sendPacket
// completes with false.

#include <cstdint>
#include <functional>
#include <optional>

#include "base/bytes.hpp"
#include "protocol/messages.hpp"
#include "transport/transport_error.hpp"

namespace corvane::transport {

template <class Incoming, class Outgoing>
class BasicPeerChannel {
 public:
  using PacketCompletion = std::function<void(bool accepted)>;

  virtual ~BasicPeerChannel() = default;

  virtual bool isRemote() const = 0;

  std::function<void()> onReady;
  std::function<void(Incoming)> onMessage;
  std::function<void(base::SharedBuffer)> onBinary;
  std::function<void(std::uint8_t kind, base::SharedBuffer payload)> onPacket;
  std::function<void(std::optional<TransportError>)> onClose;

  virtual void start() = 0;
  virtual void send(Outgoing message) = 0;
  virtual void sendPacket(std::uint8_t kind, base::SharedBuffer payload, PacketCompletion completion) = 0;
  virtual void close() = 0;
};

// The host's side: decodes what phones send, encodes what it answers.
using PeerChannel = BasicPeerChannel<protocol::ClientMessage, protocol::ServerMessage>;
// The phone's side, used by the reference phone client and tests.
using PhoneChannel = BasicPeerChannel<protocol::ServerMessage, protocol::ClientMessage>;

}  // namespace corvane::transport
