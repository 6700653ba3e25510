#pragma once

// The keychain where no Secret Service runs (a headless machine): the items
// live in one JSON file, keychain.json, in the user's private data directory
// (0700), the file itself 0600 and replaced atomically on every write. The
// values are stored as they are: file permissions are the only protection, so
// the helper prefers the Secret Service whenever one is reachable.
// Main-queue object; blocking file I/O of a few hundred bytes.

#include <map>
#include <optional>
#include <string>

#include "platform/keychain.hpp"
#include "platform/linux/storage/private_file.hpp"

namespace corvane::platform::storage {

class FileKeychain final : public Keychain {
 public:
  explicit FileKeychain(std::string directory);

  // notFound: no file, or no such item; failed: the directory or file cannot
  // be read, is not ours, is a link, or does not parse; an item that is not
  // valid UTF-8 text fails too.
  ReadResult read(const std::string& account) override;
  // Adds or replaces the item. A file that exists but cannot be read is left
  // alone rather than replaced, so a pairing the phone still holds survives.
  void write(const std::string& value, const std::string& account) override;

  // Every item, for moving them elsewhere; nullopt when the file cannot be
  // read (an absent file has no items).
  std::optional<std::map<std::string, std::string>> readAll() const;
  bool hasFile() const;
  bool removeFile();

  // Whether the items of this user have lived in a Secret Service (a note
  // beside the file, no secret in it). While that service cannot be reached,
  // an item missing here is unknown rather than absent.
  bool secretServiceWasUsed() const;
  void rememberSecretServiceUse();
  const std::string& directory() const { return directory_.path(); }

  static constexpr const char* kFileName = "keychain.json";
  static constexpr const char* kSecretServiceNoteName = "keychain-in-secret-service";

 private:
  PrivateDirectory directory_;
};

}  // namespace corvane::platform::storage
