#include "platform/linux/storage/keychain_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/linux/storage/keychain_secret_service.hpp"
#include "platform/linux/storage/private_file.hpp"

namespace corvane::platform::storage {

namespace {

// Whether `count` more descriptors can be opened now. The Secret Service
// client (GLib) aborts the process when it cannot make its wake-up pipe, so a
// check that would run short of descriptors waits for a later round instead.
bool haveSpareDescriptors(int count) {
  int opened[16];
  int n = 0;
  for (; n < count && n < 16; ++n) {
    opened[n] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (opened[n] < 0) break;
  }
  const bool enough = n == count;
  for (int i = 0; i < n; ++i) {
    if (opened[i] >= 0) ::close(opened[i]);
  }
  return enough;
}

constexpr int kDescriptorsForASecretServiceCheck = 8;

}  // namespace

LinuxKeychain::LinuxKeychain(SecretService secretService, std::shared_ptr<FileKeychain> fileStore)
    : secretService_(std::move(secretService)), fileStore_(std::move(fileStore)) {
  // Items a headless run left in the file move into the service; should that
  // fail, the file stays the store so nothing the phone holds is lost.
  if (haveSpareDescriptors(kDescriptorsForASecretServiceCheck) && secretService_.isReachable() &&
      moveFileItemsToSecretService()) {
    backend_ = Backend::secretService;
    fileStore_->rememberSecretServiceUse();
  }
}

std::shared_ptr<LinuxKeychain> LinuxKeychain::makeDefault() {
  auto service = std::make_shared<SecretServiceKeychain>();
  SecretService secretService{
      &SecretServiceKeychain::isReachable,
      service,
      [service](const std::string& value, const std::string& account) { return service->store(value, account); },
  };
  return std::make_shared<LinuxKeychain>(std::move(secretService),
                                         std::make_shared<FileKeychain>(helperDataDirectory()));
}

Keychain::ReadResult LinuxKeychain::read(const std::string& account) {
  if (backend_ == Backend::secretService) return secretService_.keychain->read(account);
  auto result = fileStore_->read(account);
  if (result.status == ReadResult::Status::notFound && fileStore_->secretServiceWasUsed()) {
    return {ReadResult::Status::failed, {}};
  }
  return result;
}

void LinuxKeychain::write(const std::string& value, const std::string& account) {
  if (backend_ == Backend::secretService) {
    secretService_.keychain->write(value, account);
  } else {
    fileStore_->write(value, account);
  }
}

std::string LinuxKeychain::description() const {
  if (backend_ == Backend::secretService) return "Secret Service";
  return "private file store in " + fileStore_->directory();
}

bool LinuxKeychain::adoptSecretServiceIfReachable() {
  if (backend_ == Backend::secretService) return true;
  if (!haveSpareDescriptors(kDescriptorsForASecretServiceCheck)) return false;
  if (!secretService_.isReachable() || !moveFileItemsToSecretService()) return false;
  backend_ = Backend::secretService;
  fileStore_->rememberSecretServiceUse();
  watchTimer_.cancel();
  if (onSecretServiceAdopted) onSecretServiceAdopted();
  return true;
}

void LinuxKeychain::watchForSecretService(const base::QueuePtr& queue, double intervalSeconds) {
  if (backend_ == Backend::secretService) return;
  watchTimer_.cancel();
  watchTimer_ = queue->scheduleRepeating(intervalSeconds, intervalSeconds, intervalSeconds / 4,
                                         [weak = weak_from_this()] {
                                           if (auto self = weak.lock()) self->adoptSecretServiceIfReachable();
                                         });
}

bool LinuxKeychain::moveFileItemsToSecretService() {
  if (!fileStore_->hasFile()) return true;
  auto items = fileStore_->readAll();
  // A file that cannot be read holds nothing to move; it is left in place.
  if (!items) return true;
  for (const auto& [account, value] : *items) {
    // The service's own item is the one a phone was paired with before this
    // file existed: it is kept, and the file's value is dropped.
    const auto existing = secretService_.keychain->read(account);
    if (existing.status == ReadResult::Status::found) continue;
    if (existing.status == ReadResult::Status::failed) return false;
    if (!secretService_.store(value, account)) return false;
    const auto check = secretService_.keychain->read(account);
    if (check.status != ReadResult::Status::found || check.value != value) return false;
  }
  return fileStore_->removeFile();
}

}  // namespace corvane::platform::storage
