#pragma once

// MessageCodec<Incoming, Outgoing>: the JSON codec of one channel direction,
// chosen by its message types, so that the LAN and the relay channels (both
// templates over the direction) decode and encode through the same code;
// deliverPacket hands what either of them received to the channel's
// callbacks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "protocol/json_codec.hpp"
#include "protocol/messages.hpp"
#include "protocol/packet_kind.hpp"
#include "transport/peer_channel.hpp"

namespace corvane::transport {

template <class Incoming, class Outgoing>
struct MessageCodec;

// The host's side: it reads the phone's messages and writes its own.
template <>
struct MessageCodec<protocol::ClientMessage, protocol::ServerMessage> {
  static std::optional<protocol::ClientMessage> decode(std::string_view text) {
    return protocol::decodeClientMessage(text).message;
  }
  static std::optional<std::string> encode(const protocol::ServerMessage& message) {
    return protocol::encodeServerMessage(message);
  }
};

// The phone's side.
template <>
struct MessageCodec<protocol::ServerMessage, protocol::ClientMessage> {
  static std::optional<protocol::ServerMessage> decode(std::string_view text) {
    return protocol::decodeServerMessage(text).message;
  }
  static std::optional<std::string> encode(const protocol::ClientMessage& message) {
    return protocol::encodeClientMessage(message);
  }
};

// One received packet to `channel`'s callbacks, on the channel's queue: a
// JSON message decoded (one that does not decode is dropped; the connection
// stays up), a binary packet of a known kind as it came (a JPEG frame to
// onBinary as well), an unknown kind nowhere.
template <class Incoming, class Outgoing>
void deliverPacket(BasicPeerChannel<Incoming, Outgoing>& channel, std::uint8_t kind, base::SharedBuffer payload) {
  if (kind == static_cast<std::uint8_t>(protocol::PacketKind::json)) {
    if (auto message = MessageCodec<Incoming, Outgoing>::decode(payload.text())) {
      if (channel.onMessage) channel.onMessage(std::move(*message));
    }
    return;
  }
  if (!protocol::isKnownPacketKind(kind)) return;
  if (kind == static_cast<std::uint8_t>(protocol::PacketKind::jpegFrame) && channel.onBinary) channel.onBinary(payload);
  if (channel.onPacket) channel.onPacket(kind, std::move(payload));
}

}  // namespace corvane::transport
