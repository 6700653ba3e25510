#pragma once

// The helper's keychain on Linux: the Secret Service when one is reachable,
// otherwise the private file store. While on the file store, the keychain
// watches for a Secret Service and, once one answers, moves the file's items
// into it (never over an item the service already holds), removes the file and
// uses the service from then on. Items left in a file store by an earlier run
// are moved the same way at start.
//
// A machine whose items have lived in a Secret Service (a note in the data
// directory says so) answers "failed", not "not found", for an item the file
// lacks while the service is out of reach (the keyring is still locked, or the
// helper runs without a session bus): the caller then keeps that run's values
// to itself and never overwrites the pairing the phone holds. A machine that
// never had a Secret Service keeps working from its file. Main-queue object.

#include <functional>
#include <memory>
#include <string>

#include "base/queue.hpp"
#include "platform/keychain.hpp"
#include "platform/linux/storage/keychain_file_store.hpp"

namespace corvane::platform::storage {

class LinuxKeychain final : public Keychain, public std::enable_shared_from_this<LinuxKeychain> {
 public:
  // What the keychain needs of the Secret Service (the real one, or a fake in
  // tests).
  struct SecretService {
    std::function<bool()> isReachable;
    std::shared_ptr<Keychain> keychain;
    // Writes one item and says whether it reached the service.
    std::function<bool(const std::string& value, const std::string& account)> store;
  };

  enum class Backend { secretService, fileStore };

  LinuxKeychain(SecretService secretService, std::shared_ptr<FileKeychain> fileStore);

  // The real back ends, with the file store in the helper's data directory.
  static std::shared_ptr<LinuxKeychain> makeDefault();

  ReadResult read(const std::string& account) override;
  void write(const std::string& value, const std::string& account) override;

  Backend backend() const { return backend_; }
  // For the status output: which store holds the secrets (never a secret).
  std::string description() const;

  // While on the file store: when the Secret Service answers now, moves every
  // item into it and switches over. Returns whether the service is in use.
  bool adoptSecretServiceIfReachable();
  // Calls adoptSecretServiceIfReachable every `intervalSeconds` on `queue`
  // (the queue the keychain is used on) until it succeeds.
  void watchForSecretService(const base::QueuePtr& queue, double intervalSeconds);

  // Runs on the keychain's queue once the keychain switched to a Secret
  // Service that appeared while it ran: values whose read failed can be read
  // again now.
  std::function<void()> onSecretServiceAdopted;

 private:
  bool moveFileItemsToSecretService();

  SecretService secretService_;
  std::shared_ptr<FileKeychain> fileStore_;
  Backend backend_ = Backend::fileStore;
  base::TimerHandle watchTimer_;
};

}  // namespace corvane::platform::storage
