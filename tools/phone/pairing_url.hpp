#pragma once

// Reads the pairing URL a helper shows as its QR code
// ("pallimo://pair?name=..&port=..&code=..&host=..[&id=..&k=..]"), as the
// phone app does after scanning it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::phone {

struct PairingTarget {
  std::string name;
  std::optional<std::string> host;
  std::uint16_t port = 0;
  std::string code;
  std::optional<std::string> macID;
  std::optional<std::string> relayKey;
};

// nullopt unless the scheme is "pallimo", the host "pair", and a port
// (1..65535) and a non-empty code are present. Query values are
// percent-decoded; "+" stays a plus.
std::optional<PairingTarget> parsePairingURL(std::string_view url);

}  // namespace corvane::phone
