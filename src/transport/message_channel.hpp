#pragma once

// MessageChannel: the local channel, framed messages and packets over one
// TLS-PSK connection accepted on the local network (host side) or opened by
// the reference phone client (phone side).
//
// Frames on the byte stream: kind (1 byte), payload length n (4 bytes,
// big-endian), payload. Kind 1 carries one JSON message, kinds 2..8 packets;
// other kinds are read and dropped. Inbound payloads above 16 MiB close the
// channel. Every outbound frame is one buffer of exactly n + 5 bytes; a payload
// allocated with 5 bytes of headroom is framed in place without a copy.
//
// What a peer costs follows the bytes it really sent, never what a header
// announces: a payload is read in pieces that grow with what has arrived
// (small payloads in one piece, delivered as they came), and a frame whose
// next piece does not come within kFrameStallSeconds closes the channel.
// Outbound, frames the peer has not taken yet (messages and packets together)
// may hold at most kMaxQueuedOutboundBytes; a peer that does not read past
// that has its channel closed. Streamers pace themselves on packet
// completions and never get near it.
//
// Lives on its own serial queue (given by the creator, "pallimo.client-net"
// on the host): every connection handler, delivery and callback runs there.
// send, sendPacket and close may be called from any thread and hop onto the
// queue. The connection's handlers and queued work hold the channel weakly;
// the owner holds it strongly. Releasing an unfinished channel cancels its
// connection without calling onClose.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/queue.hpp"
#include "platform/network.hpp"
#include "protocol/messages.hpp"
#include "protocol/protocol_constants.hpp"
#include "transport/peer_channel.hpp"

namespace corvane::transport {

// How long a connection may report the waiting state before the channel gives
// up, counted from the latest waiting report.
inline constexpr double kWaitingTimeoutSeconds = 4.0;
inline constexpr std::size_t kFrameHeaderSize = 5;
// Why a channel closed on a misbehaving peer (TransportError::network texts).
inline constexpr const char* kFrameStalledText = "Frame stalled";
inline constexpr const char* kPeerNotReadingText = "Peer is not reading";

// What a channel tolerates from its peer; the defaults are the protocol's
// limits, tests shorten them.
struct MessageChannelLimits {
  double frameStallSeconds = protocol::kFrameStallSeconds;
  std::size_t maxQueuedOutboundBytes = protocol::kMaxQueuedOutboundBytes;
};

template <class Incoming, class Outgoing>
class MessageChannel final : public BasicPeerChannel<Incoming, Outgoing>,
                             public std::enable_shared_from_this<MessageChannel<Incoming, Outgoing>> {
 public:
  using PacketCompletion = typename BasicPeerChannel<Incoming, Outgoing>::PacketCompletion;

  MessageChannel(platform::ConnectionPtr connection, base::QueuePtr queue, MessageChannelLimits limits = {});
  ~MessageChannel() override;

  MessageChannel(const MessageChannel&) = delete;
  MessageChannel& operator=(const MessageChannel&) = delete;

  bool isRemote() const override { return false; }

  void start() override;
  void send(Outgoing message) override;
  // Any kind may be sent, including 1 with raw bytes (the phone client uses
  // that to probe the host's decoder).
  void sendPacket(std::uint8_t kind, base::SharedBuffer payload, PacketCompletion completion) override;
  void close() override;

  const base::QueuePtr& queue() const { return queue_; }

 private:
  using Self = MessageChannel<Incoming, Outgoing>;

  void handleState(const platform::ConnectionState& state);
  void readHeader();
  void readPayload(std::uint8_t kind, std::size_t length);
  // Delivers one frame, then reads the next header or, at the end of the
  // stream, finishes.
  void deliverThenContinue(std::uint8_t kind, base::SharedBuffer payload, bool streamEnded);
  void readPiece();
  void armFrameTimer();
  // Hands one frame of `size` bytes to the connection, or closes the channel
  // when the peer already leaves too much unread (then returns false).
  bool sendFrame(base::SharedBuffer frame, platform::Connection::SendHandler handler);
  void writeFrame(std::uint8_t kind, base::SharedBuffer payload, platform::Connection::SendHandler handler);
  void finish(std::optional<TransportError> error);

  platform::ConnectionPtr connection_;
  base::QueuePtr queue_;
  MessageChannelLimits limits_;
  bool finished_ = false;
  base::WorkItem waitingTimer_;
  // The frame being read in pieces: its kind, announced length and the bytes
  // so far.
  std::uint8_t frameKind_ = 0;
  std::size_t frameLength_ = 0;
  base::Bytes frameBytes_;
  base::WorkItem frameTimer_;
  // Bytes handed to the connection and not yet written.
  std::size_t queuedBytes_ = 0;
};

extern template class MessageChannel<protocol::ClientMessage, protocol::ServerMessage>;
extern template class MessageChannel<protocol::ServerMessage, protocol::ClientMessage>;

// The host's channel (decodes ClientMessage, encodes ServerMessage) and the
// phone's (the reverse).
using HostMessageChannel = MessageChannel<protocol::ClientMessage, protocol::ServerMessage>;
using PhoneMessageChannel = MessageChannel<protocol::ServerMessage, protocol::ClientMessage>;

}  // namespace corvane::transport
