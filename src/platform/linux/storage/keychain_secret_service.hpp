#pragma once

// The keychain on a desktop: generic secrets in the user's Secret Service
// (GNOME Keyring, KWallet, KeePassXC...) through libsecret, one item per
// account with the attributes service = the helper's keychain service name
// and account = the item's account. Main-queue object; each call is a
// blocking D-Bus round trip.

#include <string>

#include "platform/keychain.hpp"

namespace corvane::platform::storage {

class SecretServiceKeychain final : public Keychain {
 public:
  // Whether a Secret Service answers on the session bus now (a lookup that
  // comes back without an error, found or not).
  static bool isReachable();

  ReadResult read(const std::string& account) override;
  void write(const std::string& value, const std::string& account) override;
  // Whether the write reached the service (used when moving items into it).
  bool store(const std::string& value, const std::string& account);
};

}  // namespace corvane::platform::storage
