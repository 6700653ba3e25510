#pragma once

// The JSON form of the control messages. The host decodes `ClientMessage`
// and encodes `ServerMessage`; the reverse directions serve the reference
// phone client and tests. Pure functions without shared state: each channel
// calls them on its own queue.
//
// One message is one JSON object whose single member is keyed by the case
// name and holds the payload object. Decoding never throws and never trusts
// its input: malformed JSON, wrong types, out-of-range numbers, invalid UTF-8
// and excessive nesting all come back as a failure with a description.
// Encoding fails only when a double is not finite (NaN or infinity).

#include <optional>
#include <string>
#include <string_view>

#include "protocol/messages.hpp"

namespace corvane::protocol {

template <typename Message>
struct DecodeResult {
  std::optional<Message> message;
  std::string error;  // why decoding failed; empty on success

  explicit operator bool() const { return message.has_value(); }
  const Message& operator*() const { return *message; }
  Message& operator*() { return *message; }
};

// Description of the failure when a message has no case key or several.
inline constexpr std::string_view kInvalidKeyCountError = "Invalid number of keys found, expected one.";

DecodeResult<ClientMessage> decodeClientMessage(std::string_view utf8);
DecodeResult<ServerMessage> decodeServerMessage(std::string_view utf8);

// nullopt when the message cannot be encoded (a non-finite double anywhere).
std::optional<std::string> encodeServerMessage(const ServerMessage& message);
std::optional<std::string> encodeClientMessage(const ClientMessage& message);

}  // namespace corvane::protocol
