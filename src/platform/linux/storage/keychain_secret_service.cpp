/*
 * Stores and looks up text items through libsecret's blocking password calls, each matched by the
 * same schema and a service and account pair. Lookups report through two channels, the returned
 * string and a GError, and both are needed to tell an absent item from a failed call. The plain
 * write goes through the variant that reports success and drops its answer.
 */
#include "platform/linux/storage/keychain_secret_service.hpp"

#include <libsecret/secret.h>

#include "protocol/protocol_constants.hpp"

namespace corvane::platform::storage {

namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "app.corvane.helper.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &kSchema;
}

const std::string& serviceName() {
  static const std::string kName(protocol::kKeychainService);
  return kName;
}

}  // namespace

bool SecretServiceKeychain::isReachable() {
  // The result of the lookup does not matter, only whether an error was set: a null string without
  // an error still means the service answered.
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", serviceName().c_str(), "account",
                                             "reachability-probe", nullptr);
  if (found) secret_password_free(found);
  if (error) {
    g_error_free(error);
    return false;
  }
  return true;
}

Keychain::ReadResult SecretServiceKeychain::read(const std::string& account) {
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", serviceName().c_str(), "account",
                                             account.c_str(), nullptr);
  // The error is tested before the null check, because a failed lookup also returns null and would
  // otherwise pass for notFound.
  if (error) {
    g_error_free(error);
    if (found) secret_password_free(found);
    return {ReadResult::Status::failed, {}};
  }
  if (!found) return {ReadResult::Status::notFound, {}};
  // The string belongs to libsecret's allocator, so it is copied and then released with the
  // matching free function before any further return.
  std::string value(found);
  secret_password_free(found);
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
    return {ReadResult::Status::failed, {}};
  }
  return {ReadResult::Status::found, std::move(value)};
}

void SecretServiceKeychain::write(const std::string& value, const std::string& account) { store(value, account); }

bool SecretServiceKeychain::store(const std::string& value, const std::string& account) {
  // Storing with the same attributes replaces the existing item.
  const std::string label = "Corvane Helper (" + account + ")";
  GError* error = nullptr;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                 nullptr, &error, "service", serviceName().c_str(), "account",
                                                 account.c_str(), nullptr);
  if (error) g_error_free(error);
  return ok && !error;
}

}  // namespace corvane::platform::storage
