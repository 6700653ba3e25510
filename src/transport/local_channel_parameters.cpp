/*
 * Builds the listener settings from protocol constants and a key derived from the pairing code,
 * the one field that differs between codes; the constants are copied into owned strings.
 */
#include "transport/local_channel_parameters.hpp"

#include "protocol/pairing_identity.hpp"
#include "protocol/protocol_constants.hpp"

namespace corvane::transport {

platform::ListenerParameters localChannelParameters(std::string_view pairingCode) {
  platform::ListenerParameters parameters;
  parameters.presharedKey = protocol::localPresharedKey(pairingCode);
  parameters.pskIdentity = std::string(protocol::kPskIdentity);
  parameters.port = protocol::kDefaultPort;
  parameters.serviceType = std::string(protocol::kServiceType);
  return parameters;
}

}  // namespace corvane::transport
