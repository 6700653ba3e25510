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
// hold a socket or a session for ever. Before that, anyone on the network can
// connect, so the listener bounds what strangers hold: pending handshakes are
// admitted by HandshakeAdmission (a newcomer always gets in; the oldest of the
// busiest source is dropped to make room), handshakes from a source whose
// handshakes keep failing wait their turn (HandshakeBackoff), and each burst
// of failures is reported once through onPairingRejected. An accept that
// fails for want of descriptors drops a pending handshake and tries again
// shortly; it never stops the listener.

#include <functional>
#include <memory>
#include <string>

#include "platform/handshake_admission.hpp"
#include "platform/handshake_backoff.hpp"
#include "platform/network.hpp"
#include "protocol/protocol_constants.hpp"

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
    HandshakeAdmission::Limits admission{protocol::kMaxPendingHandshakes, protocol::kMaxPendingHandshakesPerSource};
    HandshakeBackoff::Schedule backoff{protocol::kFreeHandshakeFailures,
                                       protocol::kFirstHandshakeDelaySeconds,
                                       protocol::kMaxHandshakeDelaySeconds,
                                       protocol::kForgetHandshakeFailuresSeconds,
                                       protocol::kRejectionBurstQuietSeconds,
                                       protocol::kRejectionBurstMaxSeconds,
                                       protocol::kMaxRememberedSources};
    // Hears each burst of rejected handshakes (a wrong pairing code) from one
    // address, once, on the listener's queue: the address and how many.
    std::function<void(const std::string& address, int failures)> onPairingRejected;
  };

  explicit TlsListenerFactory(AsioRuntime& runtime);
  TlsListenerFactory(AsioRuntime& runtime, Options options);

  std::variant<ListenerPtr, NetworkError> makeListener(const ListenerParameters& parameters) override;

 private:
  AsioRuntime& runtime_;
  Options options_;
};

// Raises the soft limit on open files to the hard limit, so that the bounded
// number of peers the listener keeps never starves the rest of the process.
// Call once at start; failure leaves the limit as it was.
void raiseOpenFileLimit();

}  // namespace corvane::platform::net
