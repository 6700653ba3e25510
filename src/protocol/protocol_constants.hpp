#pragma once

// Constants the phone app must share with the helper byte for byte, the
// helper's built-in names and addresses, and the limits it puts on peers.
// Every value in the first groups is part of the wire protocol or of the
// stored state; changing one breaks every paired phone. The limits are what a
// well-behaved phone never meets. docs/protocol.md lists them all for
// phone-app developers. Plain constants, any queue.

#include <cstddef>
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

// End-to-end sealing of relayed frames. The salt of the key derivation
// starts with the end-to-end label (18 ASCII characters ending in ":"); the
// info of each direction's key starts with that direction's label (three
// letters naming the direction and ":"); each direction's nonces start with
// its tag (three letters and a version digit). Phone to Mac is "ptm", Mac to
// phone "mtp".
inline constexpr std::string_view kRelayEndToEndLabel = "pallimo-relay-ek1:";
inline constexpr std::string_view kPhoneToMacLabel = "ptm:";
inline constexpr std::string_view kMacToPhoneLabel = "mtp:";
inline constexpr std::string_view kPhoneToMacTag = "PTM1";
inline constexpr std::string_view kMacToPhoneTag = "MTP1";
static_assert(kRelayEndToEndLabel.size() == 18 && kRelayEndToEndLabel.back() == ':');
static_assert(kPhoneToMacLabel.size() == 4 && kMacToPhoneLabel.size() == 4);
static_assert(kPhoneToMacTag.size() == 4 && kMacToPhoneTag.size() == 4 && kPhoneToMacTag != kMacToPhoneTag);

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

// Limits on peers of the local listener. Anyone on the local network can
// connect before pairing, so what a stranger may hold is bounded by these and
// never by what a peer announces.
//
// Connections that have not finished the TLS handshake: overall and per
// source address. A newcomer is always admitted; the oldest pending handshake
// of its own source (at that source's limit), else of the busiest source,
// makes room.
inline constexpr std::size_t kMaxPendingHandshakes = 64;
inline constexpr std::size_t kMaxPendingHandshakesPerSource = 8;
// Failed handshakes (a wrong pairing code) from one source: the first few are
// free, then each new handshake from that source waits, twice as long after
// each further failure, up to the maximum. A success, or a quiet spell, forgets
// them.
inline constexpr int kFreeHandshakeFailures = 3;
inline constexpr double kFirstHandshakeDelaySeconds = 0.25;
inline constexpr double kMaxHandshakeDelaySeconds = 2.0;
inline constexpr double kForgetHandshakeFailuresSeconds = 600.0;
// A burst of failures from one source is reported once on the status output,
// when the source has been quiet this long or the burst has lasted the maximum.
inline constexpr double kRejectionBurstQuietSeconds = 5.0;
inline constexpr double kRejectionBurstMaxSeconds = 60.0;
// Sources remembered for the back-off; the stalest goes first beyond this.
inline constexpr std::size_t kMaxRememberedSources = 1024;
// An inbound frame is read in pieces that grow with what has arrived, from the
// first to the largest piece, so a header announcing 16 MiB costs nothing
// until its bytes come. A frame whose next piece does not arrive within the
// stall time closes the channel.
inline constexpr std::size_t kFirstFramePieceBytes = 16 * 1024;
inline constexpr std::size_t kLargestFramePieceBytes = 1024 * 1024;
inline constexpr double kFrameStallSeconds = 20.0;
// Outbound bytes (messages and packets together) a channel queues for a peer
// that does not read; past this the channel is closed. One frame alone is
// always accepted, whatever its size.
inline constexpr std::size_t kMaxQueuedOutboundBytes = 64 * 1024 * 1024;

}  // namespace corvane::protocol
