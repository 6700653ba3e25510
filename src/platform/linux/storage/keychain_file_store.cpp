/*
 * Keeps account/value pairs in one JSON file and reloads that file on every call, so no item is
 * cached between calls. Reading, changing and listing all go through one loader, whose three
 * outcomes separate an absent file from one that cannot be used. Changing an item loads the whole
 * map, alters one entry and replaces the file. A second small file serves only as a flag and is
 * tested by whether it can be read.
 */
#include "platform/linux/storage/keychain_file_store.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "protocol/protocol_constants.hpp"

namespace corvane::platform::storage {

namespace json = boost::json;

namespace {

enum class Load { ok, missing, failed };

// Fills items as it goes, so a failed result can leave some entries behind; callers use the map
// only after ok or missing.
Load load(const PrivateDirectory& directory, std::map<std::string, std::string>& items) {
  std::string text;
  switch (directory.read(FileKeychain::kFileName, text)) {
    case PrivateDirectory::ReadStatus::missing:
      return Load::missing;
    case PrivateDirectory::ReadStatus::failed:
      return Load::failed;
    case PrivateDirectory::ReadStatus::ok:
      break;
  }
  // Boost.JSON rejects invalid UTF-8 in strings, so every value read back is
  // valid text.
  boost::system::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec || !root.is_object()) return Load::failed;
  const json::value* stored = root.as_object().if_contains("items");
  if (!stored || !stored->is_object()) return Load::failed;
  for (const auto& [account, value] : stored->as_object()) {
    // One non-string value fails the whole file instead of being skipped, since write would
    // otherwise drop that entry when it rebuilds the object.
    if (!value.is_string()) return Load::failed;
    items[std::string(account)] = std::string(value.as_string());
  }
  return Load::ok;
}

}  // namespace

FileKeychain::FileKeychain(std::string directory) : directory_(std::move(directory)) {}

Keychain::ReadResult FileKeychain::read(const std::string& account) {
  std::map<std::string, std::string> items;
  switch (load(directory_, items)) {
    case Load::missing:
      return {ReadResult::Status::notFound, {}};
    case Load::failed:
      return {ReadResult::Status::failed, {}};
    case Load::ok:
      break;
  }
  auto it = items.find(account);
  if (it == items.end()) return {ReadResult::Status::notFound, {}};
  return {ReadResult::Status::found, it->second};
}

void FileKeychain::write(const std::string& value, const std::string& account) {
  std::map<std::string, std::string> items;
  // A missing file passes with an empty map, so the first write creates the file.
  if (load(directory_, items) == Load::failed) return;
  items[account] = value;
  json::object stored;
  for (const auto& [name, text] : items) stored[name] = text;
  json::object root;
  root["service"] = protocol::kKeychainService;
  root["items"] = std::move(stored);
  directory_.writeAtomically(kFileName, json::serialize(root) + "\n");
}

std::optional<std::map<std::string, std::string>> FileKeychain::readAll() const {
  std::map<std::string, std::string> items;
  if (load(directory_, items) == Load::failed) return std::nullopt;
  return items;
}

// An unreadable file counts as present; only a confirmed absence gives false.
bool FileKeychain::hasFile() const {
  std::string text;
  return directory_.read(kFileName, text) != PrivateDirectory::ReadStatus::missing;
}

bool FileKeychain::removeFile() { return directory_.remove(kFileName); }

bool FileKeychain::secretServiceWasUsed() const {
  std::string contents;
  return directory_.read(kSecretServiceNoteName, contents) == PrivateDirectory::ReadStatus::ok;
}

void FileKeychain::rememberSecretServiceUse() {
  if (!secretServiceWasUsed()) directory_.writeAtomically(kSecretServiceNoteName, "1\n");
}

}  // namespace corvane::platform::storage
