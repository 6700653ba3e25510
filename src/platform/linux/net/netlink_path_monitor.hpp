#pragma once

// platform::NetworkPathMonitor on Linux: a NETLINK_ROUTE socket subscribed to
// link, address and route events, read on a thread of its own per watcher.
// After each burst of events (settled for a quarter second) it reports
// whether some interface other than loopback is up and running with a
// routable address. No daemon is needed, so it works with NetworkManager,
// systemd-networkd, ifupdown or none.

#include "platform/network_path_monitor.hpp"

namespace corvane::platform::net {

class NetlinkPathMonitor final : public NetworkPathMonitor {
 public:
  SubscriptionPtr watch(base::QueuePtr queue, std::function<void(bool usable)> onUpdate) override;
};

// The current answer, read through getifaddrs; exposed for tests.
bool hasUsableNetworkPath();

}  // namespace corvane::platform::net
