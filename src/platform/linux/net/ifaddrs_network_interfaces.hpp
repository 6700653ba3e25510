#pragma once

// NetworkInterfaces over getifaddrs(3). Callable from any thread. When
// getifaddrs fails (for want of a descriptor for its netlink socket, say) the
// last list read is answered again, so a passing shortage does not make the
// computer look offline; the next poll tries again.

#include <mutex>

#include "platform/network_interfaces.hpp"

namespace corvane::platform::net {

class IfaddrsNetworkInterfaces final : public NetworkInterfaces {
 public:
  std::vector<InterfaceAddress> addresses() const override;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<InterfaceAddress> lastGood_;
};

}  // namespace corvane::platform::net
