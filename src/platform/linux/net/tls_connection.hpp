#pragma once

// The phone side of the local channel: a TLS-PSK client connection to a
// helper, used by the reference phone client (tools/phone), the integration
// tests and the benchmarks. start() resolves the host, connects, and runs the
// handshake with cipher suite PSK-AES128-GCM-SHA256 under TLS 1.2, as the
// phone app does; states and completions arrive on the queue given to start().

#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "platform/network.hpp"

namespace corvane::platform::asio {
class AsioRuntime;
}

namespace corvane::platform::net {

using asio::AsioRuntime;

struct TlsClientOptions {
  std::string host;
  std::uint16_t port = 0;
  base::Bytes presharedKey;
  std::string pskIdentity;
  // Connecting and the handshake together must finish within this time.
  double handshakeTimeoutSeconds = 10.0;
};

// Null when no TLS context can be made (OpenSSL refused the configuration).
ConnectionPtr makeTlsClientConnection(AsioRuntime& runtime, TlsClientOptions options);

}  // namespace corvane::platform::net
