#pragma once

// The helper's user settings ("pallimo.remoteAccessEnabled",
// "pallimo.relayBaseURL", "pallimo.updateFeedURL"). Read each time they are
// needed. An unreadable store reads as empty, so defaults apply.

#include <optional>
#include <string>

namespace corvane::platform {

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  // The value under `key` when present and of that type.
  virtual std::optional<bool> boolValue(const std::string& key) const = 0;
  virtual std::optional<std::string> stringValue(const std::string& key) const = 0;

  virtual void setBool(const std::string& key, bool value) = 0;
  virtual void setString(const std::string& key, const std::string& value) = 0;
};

}  // namespace corvane::platform
