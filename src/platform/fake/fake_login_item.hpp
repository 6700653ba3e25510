#pragma once

// A login item for tests: `enabled` is the desktop's record; `refuses` makes
// every change fail without effect.

#include <vector>

#include "platform/login_item.hpp"

namespace corvane::platform::fake {

class FakeLoginItem final : public LoginItem {
 public:
  bool enabled = false;
  bool refuses = false;
  std::vector<bool> requests;

  bool isEnabled() override { return enabled; }
  bool setEnabled(bool value) override {
    requests.push_back(value);
    if (refuses) return false;
    enabled = value;
    return true;
  }
};

}  // namespace corvane::platform::fake
