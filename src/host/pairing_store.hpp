#pragma once

// PairingStore: the pairing identity as the keychain keeps it: the pairing
// code (secret of the local channel), the remote ID and the relay key. It
// loads them at start, never losing a stored value to a keychain that is
// only unavailable for the moment, and rotates code and key on request.
//
// Main queue. Owned by the server.

#include <memory>
#include <string>

namespace corvane::platform {
class Keychain;
}

namespace corvane::host {

class PairingStore {
 public:
  // Without a keychain the values are generated and kept in memory only.
  explicit PairingStore(std::shared_ptr<platform::Keychain> keychain);

  // Reads the three values, generating (and storing) what is missing.
  void load();
  // A new pairing code and relay key, stored at once; the remote ID stays.
  void rotate();

  const std::string& pairingCode() const { return pairingCode_; }
  const std::string& macID() const { return macID_; }
  const std::string& relayKey() const { return relayKey_; }

 private:
  const std::shared_ptr<platform::Keychain> keychain_;
  std::string pairingCode_;
  std::string macID_;
  std::string relayKey_;
};

}  // namespace corvane::host
