#pragma once

// Serial executors, cancellable delayed work and repeating timers: the one
// threading vocabulary of the helper. A Queue runs its tasks one at a time in
// submission order. Two runtimes implement it: the production one over
// Boost.Asio (platform/linux/asio_runtime) and ManualRuntime, which runs
// everything on the test thread under virtual time.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace corvane::base {

using Task = std::function<void()>;

// Handle to one delayed task. Cancelling is idempotent and safe from any
// thread; a task cancelled before it starts never runs. Default-constructed
// handles refer to nothing.
class WorkItem {
 public:
  WorkItem() = default;
  explicit WorkItem(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}

  void cancel() {
    if (cancelled_) cancelled_->store(true);
  }
  bool isCancelled() const { return !cancelled_ || cancelled_->load(); }
  explicit operator bool() const { return cancelled_ != nullptr; }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// A repeating timer has the same handle: cancel() stops every later firing.
using TimerHandle = WorkItem;

class Queue {
 public:
  virtual ~Queue() = default;

  virtual const std::string& label() const = 0;

  // Runs the task after everything already submitted to this queue.
  virtual void async(Task task) = 0;

  // Runs the task once, `delaySeconds` from now (negative means now).
  virtual WorkItem asyncAfter(double delaySeconds, Task task) = 0;

  // Fires first after `firstDelaySeconds`, then every `intervalSeconds`.
  // `leewaySeconds` is how late a firing may be allowed to run; runtimes may
  // use it to coalesce wake-ups.
  virtual TimerHandle scheduleRepeating(double firstDelaySeconds, double intervalSeconds,
                                        double leewaySeconds, Task task) = 0;

  // True while the calling thread is running a task of this queue.
  virtual bool isCurrent() const = 0;
};

using QueuePtr = std::shared_ptr<Queue>;

}  // namespace corvane::base
