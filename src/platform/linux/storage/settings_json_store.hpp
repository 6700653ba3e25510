#pragma once

// The helper's user settings on Linux: one small JSON object in
// settings.json under $XDG_CONFIG_HOME/corvane-helper (or ~/.config), read
// each time a value is needed and replaced atomically on every change. A
// missing, unreadable or corrupt file reads as empty, so the defaults apply;
// the next change writes a fresh file. Main-queue object.

#include <string>

#include "platform/linux/storage/private_file.hpp"
#include "platform/settings_store.hpp"

namespace corvane::platform::storage {

class JsonSettingsStore final : public SettingsStore {
 public:
  explicit JsonSettingsStore(std::string directory);

  std::optional<bool> boolValue(const std::string& key) const override;
  std::optional<std::string> stringValue(const std::string& key) const override;
  void setBool(const std::string& key, bool value) override;
  void setString(const std::string& key, const std::string& value) override;

  static constexpr const char* kFileName = "settings.json";

 private:
  PrivateDirectory directory_;
};

}  // namespace corvane::platform::storage
