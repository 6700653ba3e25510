#pragma once

// Scripted network interfaces for tests: set `entries`, read them back.

#include <vector>

#include "platform/network_interfaces.hpp"

namespace corvane::platform::fake {

class FakeNetworkInterfaces final : public NetworkInterfaces {
 public:
  std::vector<InterfaceAddress> entries;

  std::vector<InterfaceAddress> addresses() const override { return entries; }
};

}  // namespace corvane::platform::fake
