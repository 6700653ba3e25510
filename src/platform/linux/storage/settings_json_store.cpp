/*
 * Reads and changes settings by parsing the whole JSON file on each call, with no copy kept in
 * memory. Getters return a value only if the key exists with the requested type. Setters load the
 * object, replace one key and write everything back, which preserves the other keys of a readable
 * file.
 */
#include "platform/linux/storage/settings_json_store.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace corvane::platform::storage {

namespace json = boost::json;

namespace {

json::object load(const PrivateDirectory& directory) {
  std::string text;
  if (directory.read(JsonSettingsStore::kFileName, text) != PrivateDirectory::ReadStatus::ok) return {};
  boost::system::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec || !root.is_object()) return {};
  // Moving the object out avoids a deep copy of the parsed tree.
  return std::move(root.as_object());
}

template <class T>
void store(const PrivateDirectory& directory, const std::string& key, T value) {
  json::object root = load(directory);
  root[key] = value;
  directory.writeAtomically(JsonSettingsStore::kFileName, json::serialize(root) + "\n");
}

}  // namespace

JsonSettingsStore::JsonSettingsStore(std::string directory) : directory_(std::move(directory)) {}

std::optional<bool> JsonSettingsStore::boolValue(const std::string& key) const {
  const json::object root = load(directory_);
  const json::value* value = root.if_contains(key);
  // A value of another type reads as unset: the string "true" gives nullopt here.
  if (!value || !value->is_bool()) return std::nullopt;
  return value->as_bool();
}

std::optional<std::string> JsonSettingsStore::stringValue(const std::string& key) const {
  const json::object root = load(directory_);
  const json::value* value = root.if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  // The pointer refers into root, so the text is copied before root goes out of scope.
  return std::string(value->as_string());
}

void JsonSettingsStore::setBool(const std::string& key, bool value) { store(directory_, key, value); }

void JsonSettingsStore::setString(const std::string& key, const std::string& value) {
  store(directory_, key, json::string_view(value));
}

}  // namespace corvane::platform::storage
