#pragma once

// Machine facts for tests.

#include <string>

#include "platform/host_info.hpp"

namespace corvane::platform::fake {

class FakeHostInfo final : public HostInfo {
 public:
  std::string name = "Test Mac";

  std::string localizedName() override { return name; }
};

}  // namespace corvane::platform::fake
