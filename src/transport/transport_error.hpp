#pragma once

// Why a channel closed. The session does not look inside; the cases exist so
// that each transport can say what happened in the shared vocabulary.

#include <string>

namespace corvane::transport {

struct TransportError {
  enum class Kind { network, authFailed, macOffline, closed };

  Kind kind = Kind::closed;
  std::string description;  // only meaningful for `network`

  static TransportError network(std::string text) { return {Kind::network, std::move(text)}; }
  static TransportError authFailed() { return {Kind::authFailed, {}}; }
  static TransportError macOffline() { return {Kind::macOffline, {}}; }
  static TransportError closed() { return {Kind::closed, {}}; }

  // Two network errors are equal when their texts are; the other cases carry
  // no text.
  friend bool operator==(const TransportError& a, const TransportError& b) {
    return a.kind == b.kind && (a.kind != Kind::network || a.description == b.description);
  }
};

}  // namespace corvane::transport
