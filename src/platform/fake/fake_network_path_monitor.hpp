/*
 * Both fakes keep a list of watchers, each with a queue, a callback and a subscription shared with
 * the caller. Cancelling only sets a flag on that subscription; the entry stays in the list, and
 * later reports and counts skip it. Callbacks run as tasks on the watcher's own queue, so a report
 * has no effect until that queue runs.
 */
#pragma once

// Fake path monitor and wake observer: tests report a path change or a wake
// and see who is still watching.

#include <memory>
#include <vector>

#include "platform/network_path_monitor.hpp"

namespace corvane::platform::fake {

class FakeSubscription final : public Subscription {
 public:
  void cancel() override { cancelled = true; }
  bool cancelled = false;
};

class FakeNetworkPathMonitor final : public NetworkPathMonitor {
 public:
  SubscriptionPtr watch(base::QueuePtr queue, std::function<void(bool usable)> onUpdate) override {
    auto subscription = std::make_shared<FakeSubscription>();
    watchers_.push_back({std::move(queue), std::move(onUpdate), subscription});
    return subscription;
  }
  void report(bool usable) {
    for (auto& watcher : watchers_) {
      // Cancellation is checked when the report is posted, so a task already on the queue still
      // calls back if the subscription is cancelled before it runs.
      if (watcher.subscription->cancelled) continue;
      // The task owns a copy of the callback because a later watch() may grow the vector and move
      // its entries.
      watcher.queue->async([onUpdate = watcher.onUpdate, usable] { onUpdate(usable); });
    }
  }
  std::size_t activeCount() const {
    std::size_t n = 0;
    for (const auto& watcher : watchers_) n += watcher.subscription->cancelled ? 0 : 1;
    return n;
  }

 private:
  struct Watcher {
    base::QueuePtr queue;
    std::function<void(bool)> onUpdate;
    std::shared_ptr<FakeSubscription> subscription;
  };
  std::vector<Watcher> watchers_;
};

class FakeWakeObserver final : public WakeObserver {
 public:
  SubscriptionPtr watch(base::QueuePtr queue, std::function<void()> onWake) override {
    auto subscription = std::make_shared<FakeSubscription>();
    watchers_.push_back({std::move(queue), std::move(onWake), subscription});
    return subscription;
  }
  void wake() {
    for (auto& watcher : watchers_) {
      if (!watcher.subscription->cancelled) watcher.queue->async(watcher.onWake);
    }
  }
  std::size_t activeCount() const {
    std::size_t n = 0;
    for (const auto& watcher : watchers_) n += watcher.subscription->cancelled ? 0 : 1;
    return n;
  }

 private:
  struct Watcher {
    base::QueuePtr queue;
    std::function<void()> onWake;
    std::shared_ptr<FakeSubscription> subscription;
  };
  std::vector<Watcher> watchers_;
};

}  // namespace corvane::platform::fake
