#pragma once

// MessageCodec<Incoming, Outgoing>: the JSON codec of one channel direction,
// chosen by its message types, so that the LAN and the relay channels (both
// templates over the direction) decode and encode through the same code.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/json_codec.hpp"
#include "protocol/messages.hpp"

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

}  // namespace corvane::transport
