#pragma once

// Constants the phone app must share with the helper byte for byte, and the
// helper's built-in names and addresses. Every value here is part of the wire
// protocol or of the stored state; changing one breaks every paired phone.
// docs/protocol.md lists them for phone-app developers. Plain constants, any
// queue.

#include <cstdint>
#include <string_view>

namespace corvane::protocol {

// TLS pre-shared-key identity of the local channel: the capitalised project
// prefix, a hyphen and a two-character version tag (10 ASCII bytes).
inline constexpr std::string_view kPskIdentity = "Pallimo-v1";
static_assert(kPskIdentity.size() == 10);

// Derivation labels of the relay room and of the host's relay token (18 ASCII
// characters each, ending in ":"), prefixed to the normalised remote ID.
inline constexpr std::string_view kRoomLabel = "pallimo-relay-rm1:";
inline constexpr std::string_view kHostTokenLabel = "pallimo-relay-ht1:";
static_assert(kRoomLabel.size() == 18 && kRoomLabel.back() == ':');
static_assert(kHostTokenLabel.size() == 18 && kHostTokenLabel.back() == ':');

// The alphabet of pairing codes and remote IDs: upper-case letters without I,
// L and O, and the digits 2 to 9 (31 characters).
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
static_assert(kCodeAlphabet.size() == 31);
inline constexpr std::size_t kPairingCodeLength = 8;
inline constexpr std::size_t kMacIDLength = 16;
inline constexpr std::size_t kRelayKeyBytes = 32;

// Keychain: the service every item is stored under, and the item accounts.
inline constexpr std::string_view kKeychainService = "app.corvane.helper";
inline constexpr std::string_view kPairingCodeAccount = "mac-pairing-code";
inline constexpr std::string_view kMacIDAccount = "mac-relay-id";
inline constexpr std::string_view kRelayKeyAccount = "mac-relay-key";

// User settings keys.
inline constexpr std::string_view kRemoteAccessEnabledKey = "pallimo.remoteAccessEnabled";
inline constexpr std::string_view kRelayBaseURLKey = "pallimo.relayBaseURL";
inline constexpr std::string_view kUpdateFeedURLKey = "pallimo.updateFeedURL";

// Local network: the listener's preferred port and the advertised service type.
inline constexpr std::uint16_t kDefaultPort = 51515;
inline constexpr std::string_view kServiceType = "_pallimo._tcp";

// Pairing URL: scheme and host of the text in the QR code.
inline constexpr std::string_view kPairingURLScheme = "pallimo";
inline constexpr std::string_view kPairingURLHost = "pair";

// Built-in endpoints, used unless the settings override them. They sit under
// the reserved ".example" domain on purpose: a build that was not given real
// addresses reaches nobody rather than a stranger's server.
inline constexpr std::string_view kDefaultRelayBaseURL = "https://relay.corvane.example";
inline constexpr std::string_view kDefaultUpdateFeedURL = "https://updates.corvane.example/helper/feed.json";

}  // namespace corvane::protocol
