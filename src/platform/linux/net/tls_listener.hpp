#pragma once

// The real local listener: accepts TCP connections on the requested port (or
// a free one), hands each to the server as a TLS-PSK connection whose
// handshake runs when the session starts it, and advertises the service over
// Avahi while it listens. States and new connections are reported on the queue
// given to start() (the main queue for the server); sockets live on the Asio
// pool.
//
// Every accepted socket must finish its TLS handshake within the handshake
// timeout (10 s by default), so a peer that connects and stays silent cannot
// hold a socket or a session for ever.

#include <memory>

#include "platform/network.hpp"

namespace corvane::platform::asio {
class AsioRuntime;
}

namespace corvane::platform::net {

using asio::AsioRuntime;

class TlsListenerFactory final : public ListenerFactory {
 public:
  struct Options {
    double handshakeTimeoutSeconds = 10.0;
    // Tests switch the Avahi advertisement off.
    bool advertise = true;
  };

  explicit TlsListenerFactory(AsioRuntime& runtime);
  TlsListenerFactory(AsioRuntime& runtime, Options options);

  std::variant<ListenerPtr, NetworkError> makeListener(const ListenerParameters& parameters) override;

 private:
  AsioRuntime& runtime_;
  Options options_;
};

}  // namespace corvane::platform::net
