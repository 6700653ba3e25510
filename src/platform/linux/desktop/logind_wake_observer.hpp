#pragma once

// platform::WakeObserver on Linux: systemd-logind's PrepareForSleep signal on
// the system bus (GDBus, on a GLib main context of its own thread); the
// signal with `false` means the machine has just resumed. Without a system
// bus or logind it never reports, which leaves the path monitor and the
// back-off to bring the relay connection back.

#include "platform/network_path_monitor.hpp"

namespace corvane::platform::desktop {

class LogindWakeObserver final : public WakeObserver {
 public:
  SubscriptionPtr watch(base::QueuePtr queue, std::function<void()> onWake) override;
};

}  // namespace corvane::platform::desktop
