#pragma once

// The parameters with which the server's listener accepts phones on the local
// network: the TLS pre-shared key derived from the pairing code, its identity,
// the preferred port and the advertised service type. Pure function, any
// queue; the server fills in the port and the service name it wants.

#include <string_view>

#include "platform/network.hpp"

namespace corvane::transport {

// PSK = HMAC-SHA256 keyed with the UTF-8 of normalizeCode(pairingCode) over
// the 10-byte identity; port 51515; service type "_pallimo._tcp"; no service
// name (the caller sets it to the machine's name to advertise).
platform::ListenerParameters localChannelParameters(std::string_view pairingCode);

}  // namespace corvane::transport
