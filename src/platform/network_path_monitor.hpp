#pragma once

// The two system events after which a dropped relay connection is worth
// retrying at once instead of at the end of its back-off: a usable network
// path appearing, and the machine waking from sleep. Real implementations:
// platform/linux/net/netlink_path_monitor (route and address events) and
// platform/linux/desktop/logind_wake_observer (PrepareForSleep over D-Bus);
// fakes: platform/fake.

#include <functional>
#include <memory>

#include "base/queue.hpp"

namespace corvane::platform {

// Keeps watching while it lives; cancel() (or release) stops every report.
class Subscription {
 public:
  virtual ~Subscription() = default;
  virtual void cancel() = 0;
};

using SubscriptionPtr = std::shared_ptr<Subscription>;

class NetworkPathMonitor {
 public:
  virtual ~NetworkPathMonitor() = default;
  // Reports the path's status on `queue` at start and after every change:
  // true when some interface other than loopback is up with a route.
  virtual SubscriptionPtr watch(base::QueuePtr queue, std::function<void(bool usable)> onUpdate) = 0;
};

class WakeObserver {
 public:
  virtual ~WakeObserver() = default;
  // Reports on `queue` each time the machine has woken from sleep.
  virtual SubscriptionPtr watch(base::QueuePtr queue, std::function<void()> onWake) = 0;
};

}  // namespace corvane::platform
