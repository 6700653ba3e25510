#pragma once

// Storage for the helper's long-lived secrets (pairing code, remote identity,
// relay key), one item per account name. Real implementation: the Secret
// Service through libsecret, or a private file store where none runs.

#include <string>

namespace corvane::platform {

class Keychain {
 public:
  struct ReadResult {
    enum class Status { found, notFound, failed };
    Status status = Status::notFound;
    std::string value;  // the stored text when found
  };

  virtual ~Keychain() = default;

  // found: the stored UTF-8 text; notFound: no such item; failed: the store
  // could not be read, or the item is not valid UTF-8.
  virtual ReadResult read(const std::string& account) = 0;

  // Replaces (or adds) the item. Failures are not reported.
  virtual void write(const std::string& value, const std::string& account) = 0;
};

}  // namespace corvane::platform
