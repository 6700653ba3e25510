#pragma once

// The three clocks the helper reads. Everything time-dependent takes them from
// the runtime, so tests drive them with virtual time.

namespace corvane::base {

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic seconds since an arbitrary origin (system uptime). Used for
  // throttles and timeouts.
  virtual double uptime() const = 0;

  // Wall-clock time in seconds since 1970-01-01 UTC. Used for dates shown to
  // people (connectedAt, file modification dates).
  virtual double wallTime() const = 0;

  // The media host clock in seconds: presentation times of captured frames and
  // audio are on this clock.
  virtual double hostTime() const = 0;
};

}  // namespace corvane::base
