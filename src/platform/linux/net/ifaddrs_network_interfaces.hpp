#pragma once

// NetworkInterfaces over getifaddrs(3). Stateless; callable from any thread.

#include "platform/network_interfaces.hpp"

namespace corvane::platform::net {

class IfaddrsNetworkInterfaces final : public NetworkInterfaces {
 public:
  std::vector<InterfaceAddress> addresses() const override;
};

}  // namespace corvane::platform::net
