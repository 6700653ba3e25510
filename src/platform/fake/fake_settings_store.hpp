/*
 * A map holds the current value of each key and a separate log keeps the writes in order, so a
 * test can tell a repeated write from none. Values placed straight into the map can be read back
 * but leave no trace in the log.
 */
#pragma once

// In-memory settings for tests; every write is recorded.

#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/settings_store.hpp"

namespace corvane::platform::fake {

class FakeSettingsStore final : public SettingsStore {
 public:
  using Value = std::variant<bool, std::string>;

  std::map<std::string, Value> values;
  std::vector<std::pair<std::string, Value>> writes;

  std::optional<bool> boolValue(const std::string& key) const override {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    // A value of the other type counts as absent: the string "true" gives nullopt here and is not
    // converted.
    if (const auto* b = std::get_if<bool>(&it->second)) return *b;
    return std::nullopt;
  }

  std::optional<std::string> stringValue(const std::string& key) const override {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    return std::nullopt;
  }

  void setBool(const std::string& key, bool value) override {
    values[key] = value;
    writes.emplace_back(key, value);
  }

  void setString(const std::string& key, const std::string& value) override {
    values[key] = value;
    writes.emplace_back(key, value);
  }
};

}  // namespace corvane::platform::fake
