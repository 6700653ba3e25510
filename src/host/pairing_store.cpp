#include "host/pairing_store.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/keychain.hpp"
#include "protocol/pairing_identity.hpp"
#include "protocol/protocol_constants.hpp"

namespace corvane::host {

namespace {

using platform::Keychain;
using ReadStatus = Keychain::ReadResult::Status;

// Counts characters, not bytes, so that a stored code is judged by what a
// person would count.
std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

PairingStore::PairingStore(std::shared_ptr<platform::Keychain> keychain) : keychain_(std::move(keychain)) {}

void PairingStore::load() {
  const auto& keychain = keychain_;
  auto read = [&](std::string_view account) {
    return keychain ? keychain->read(std::string(account)) : Keychain::ReadResult{ReadStatus::failed, {}};
  };
  auto write = [&](const std::string& value, std::string_view account) {
    if (keychain) keychain->write(value, std::string(account));
  };

  // Pairing code. A value that cannot be used, or an item that could not be
  // read, is replaced only when a second read proves the item is there to be
  // overwritten: a keychain that is unavailable right now must not lose the
  // code a phone still holds.
  {
    const auto first = read(protocol::kPairingCodeAccount);
    if (first.status == ReadStatus::found && characterCount(first.value) == protocol::kPairingCodeLength) {
      pairingCode_ = first.value;
    } else {
      pairingCode_ = protocol::generatePairingCode();
      if (first.status == ReadStatus::notFound) {
        write(pairingCode_, protocol::kPairingCodeAccount);
      } else if (read(protocol::kPairingCodeAccount).status == ReadStatus::found) {
        write(pairingCode_, protocol::kPairingCodeAccount);
      }
    }
  }

  // Remote ID.
  {
    const auto stored = read(protocol::kMacIDAccount);
    std::string normalized = stored.status == ReadStatus::found ? protocol::normalizeCode(stored.value) : std::string();
    if (stored.status == ReadStatus::found && characterCount(normalized) == protocol::kMacIDLength) {
      macID_ = std::move(normalized);
    } else {
      macID_ = protocol::generateMacID();
      if (stored.status != ReadStatus::failed) write(macID_, protocol::kMacIDAccount);
    }
  }

  // Relay key.
  {
    const auto stored = read(protocol::kRelayKeyAccount);
    if (stored.status == ReadStatus::found && protocol::isValidRelayKey(stored.value)) {
      relayKey_ = stored.value;
    } else {
      relayKey_ = protocol::generateRelayKey();
      if (stored.status != ReadStatus::failed) write(relayKey_, protocol::kRelayKeyAccount);
    }
  }
}

void PairingStore::rotate() {
  pairingCode_ = protocol::generatePairingCode();
  if (keychain_) keychain_->write(pairingCode_, std::string(protocol::kPairingCodeAccount));
  relayKey_ = protocol::generateRelayKey();
  if (keychain_) keychain_->write(relayKey_, std::string(protocol::kRelayKeyAccount));
}

}  // namespace corvane::host
