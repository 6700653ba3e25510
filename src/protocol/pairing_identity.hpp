#pragma once

// The pairing identity: the pairing code (secret of the local channel's
// pre-shared key), the stable remote ID `macID` and the relay key, how they are
// generated and normalised, the values derived from them, the pairing URL shown
// as a QR code, and the two endpoint settings that the user may override.
// Pure functions, callable on any queue; storage in the keychain and rotation
// belong to the server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace corvane::platform {
class SettingsStore;
}

namespace corvane::protocol {

// 8 characters, each uniform over the 31-character code alphabet, from the
// system's secure generator.
std::string generatePairingCode();
// The same with 16 characters.
std::string generateMacID();
// 32 secure random bytes as unpadded base64url (43 characters).
std::string generateRelayKey();

// Upper-cases the text (full Unicode case mapping) and keeps only the
// characters that are letters or numbers in any script. Invalid UTF-8 bytes
// are dropped.
std::string normalizeCode(std::string_view text);

// The 32 key bytes of a base64url relay key (whitespace around it and "="
// padding tolerated); nothing for any other text or length.
std::optional<base::Bytes> decodeRelayKey(std::string_view text);
bool isValidRelayKey(const std::optional<std::string>& text);

// Display form of a remote ID: XXXX-XXXX-XXXX-XXXX when the normalised ID has
// 16 characters, else the normalised text.
std::string formattedMacID(std::string_view macID);

// 64 lower-case hex digits: SHA-256 of the room label and the normalised ID.
std::string roomID(std::string_view macID);
// 64 lower-case hex digits: HMAC-SHA256 keyed with the decoded relay key (or,
// when it does not decode, the key text itself) over the host label and the
// normalised ID.
std::string hostToken(std::string_view macID, std::string_view relayKey);

// The local channel's 32-byte pre-shared key: HMAC-SHA256 keyed with the UTF-8
// of normalizeCode(pairingCode) over the PSK identity.
base::Bytes localPresharedKey(std::string_view pairingCode);

// What the QR code carries.
struct PairingPayload {
  std::string name;
  std::optional<std::string> host;
  std::uint16_t port = 0;
  std::string code;
  std::optional<std::string> macID;     // only while remote access is on
  std::optional<std::string> relayKey;  // only while remote access is on
};

// "pallimo://pair?name=..&port=..&code=..[&host=..][&id=..][&k=..]". Every
// byte outside the unreserved URL characters is percent-encoded, so names with
// spaces, "&", "=", "+", "#" or non-ASCII letters come back unchanged from any
// standard URL parser. Always formable, hence no optional.
std::string pairingURL(const PairingPayload& payload);

// Endpoint settings: the override under the settings key when, trimmed, it is
// an http(s) URL with a host; otherwise the built-in default.
std::string relayBaseURL(const platform::SettingsStore& settings);
std::string updateFeedURL(const platform::SettingsStore& settings);
// relayBaseURL with "https" turned into "wss" and "http" into "ws".
std::string relayWebSocketBaseURL(const platform::SettingsStore& settings);

// Whether `text` is an absolute http or https URL with a non-empty host (the
// override test above); exposed for the tests and the update checker.
bool isHttpURLWithHost(std::string_view text);

}  // namespace corvane::protocol
