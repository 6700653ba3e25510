#pragma once

// ManualRuntime: the test runtime. Every queue's work runs on the thread that
// calls runUntilIdle() or advance(), one task at a time, ordered by due time
// and then by submission; nothing runs on its own. Virtual time starts at 100 s
// of uptime and only moves through advance(), so a 5-second timeout or a
// 24-hour schedule is tested in microseconds.
//
// Posting is thread-safe (a fake platform thread may post), but running is
// meant for one thread: the one that made the runtime. Between tasks that
// thread counts as the main queue's (isCurrent() is true there), as a test
// that calls a main-queue component directly stands in for the main queue.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"

namespace corvane::base {

class ManualRuntime final : public Runtime, private Clock {
 public:
  ManualRuntime();
  ~ManualRuntime() override;

  QueuePtr mainQueue() override;
  QueuePtr makeQueue(const std::string& label) override;
  const Clock& clock() const override { return *this; }

  // Runs every task that is due now, including tasks those tasks submit for
  // now. Returns how many ran.
  std::size_t runUntilIdle();

  // Moves virtual time forward by `seconds`, running everything that falls due
  // on the way at its own due time, then everything due at the end.
  void advance(double seconds);

  // Delay until the earliest pending (not cancelled) task, if any.
  std::optional<double> nextPendingDelay();

  // Number of pending tasks that are not cancelled, due now or later.
  std::size_t pendingCount();

  // Virtual uptime in seconds.
  double now() const;

  // Sets the wall clock (seconds since 1970) that corresponds to now.
  void setWallTime(double secondsSince1970);

 private:
  class ManualQueue;
  struct Entry {
    double due;
    std::uint64_t sequence;
    ManualQueue* queue;
    std::shared_ptr<ManualQueue> keepAlive;
    std::shared_ptr<std::atomic<bool>> cancelled;
    double interval;  // > 0 for repeating timers
    Task task;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
    }
  };

  void post(ManualQueue* queue, double delay, double interval,
            std::shared_ptr<std::atomic<bool>> cancelled, Task task);
  bool runOne(double until);
  void dropCancelledHead();

  double uptime() const override;
  double wallTime() const override;
  double hostTime() const override;

  mutable std::mutex mutex_;
  std::priority_queue<Entry, std::vector<Entry>, Later> pending_;
  std::uint64_t nextSequence_ = 0;
  double now_ = 100.0;
  double wallOffset_ = 1.8e9;  // an arbitrary fixed date in 2027
  const ManualQueue* current_ = nullptr;
  const std::thread::id ownerThread_ = std::this_thread::get_id();
  std::shared_ptr<ManualQueue> main_;
};

}  // namespace corvane::base
