#pragma once

// The pairing identity: the pairing code (secret of the local channel's
// pre-shared key), the stable remote ID `macID` and the relay key, how they are
// generated and normalised, the values derived from them, the pairing URL shown
// as a QR code. Pure functions, callable on any queue; storage in the
// keychain and rotation belong to the host (host/pairing_store).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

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

// Whether `text` is an absolute http or https URL with a non-empty host (the
// test an endpoint override must pass, host/endpoint_settings); exposed for
// the tests and the update checker.
bool isHttpURLWithHost(std::string_view text);

}  // namespace corvane::protocol
