/*
 * Runs queued tasks one at a time under virtual time, which moves only as the runtime is stepped.
 * Queues hold no tasks themselves: post puts all work into one pending queue, and runOne takes the
 * head, moves the clock to its due time and marks its queue current. The mutex guards this state
 * and is released while a task runs, so the task can post more.
 */
#include "base/manual_runtime.hpp"

#include <algorithm>
#include <thread>

namespace corvane::base {

class ManualRuntime::ManualQueue final : public Queue, public std::enable_shared_from_this<ManualQueue> {
 public:
  ManualQueue(ManualRuntime& runtime, std::string label) : runtime_(runtime), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  void async(Task task) override { runtime_.post(this, 0, 0, nullptr, std::move(task)); }

  WorkItem asyncAfter(double delaySeconds, Task task) override {
    // The pending entry and the returned handle share this flag; a set flag makes the runtime drop
    // the entry.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    runtime_.post(this, delaySeconds, 0, cancelled, std::move(task));
    return WorkItem(cancelled);
  }

  TimerHandle scheduleRepeating(double firstDelaySeconds, double intervalSeconds, double,
                                Task task) override {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // runOne treats an interval of zero as one-shot, so the floor keeps the timer repeating.
    runtime_.post(this, firstDelaySeconds, std::max(intervalSeconds, 1e-6), cancelled, std::move(task));
    return TimerHandle(cancelled);
  }

  bool isCurrent() const override {
    std::lock_guard lock(runtime_.mutex_);
    if (runtime_.current_ == this) return true;
    // Between tasks the runtime's own thread plays the main thread: a test
    // that calls a main-queue component directly is where that component's
    // main queue would run it.
    return runtime_.current_ == nullptr && this == runtime_.main_.get() &&
           std::this_thread::get_id() == runtime_.ownerThread_;
  }

 private:
  ManualRuntime& runtime_;
  std::string label_;
};

ManualRuntime::ManualRuntime() : main_(std::make_shared<ManualQueue>(*this, "main")) {}

ManualRuntime::~ManualRuntime() {
  // Tasks may own objects whose destructors post again; drain without running.
  std::priority_queue<Entry, std::vector<Entry>, Later> doomed;
  {
    // Entries are swapped out under the lock but destroyed after it, because a destructor that
    // posts takes the same mutex.
    std::lock_guard lock(mutex_);
    std::swap(doomed, pending_);
  }
  while (!doomed.empty()) doomed.pop();
}

QueuePtr ManualRuntime::mainQueue() { return main_; }

QueuePtr ManualRuntime::makeQueue(const std::string& label) { return std::make_shared<ManualQueue>(*this, label); }

void ManualRuntime::post(ManualQueue* queue, double delay, double interval,
                         std::shared_ptr<std::atomic<bool>> cancelled, Task task) {
  std::lock_guard lock(mutex_);
  // Queues are owned by their users; a task keeps its queue alive so that
  // isCurrent() stays meaningful while it runs.
  std::shared_ptr<ManualQueue> keepAlive = queue == main_.get() ? nullptr : queue->shared_from_this();
  pending_.push(Entry{now_ + std::max(delay, 0.0), nextSequence_++, queue, std::move(keepAlive),
                      std::move(cancelled), interval, std::move(task)});
}

void ManualRuntime::dropCancelledHead() {
  while (!pending_.empty() && pending_.top().cancelled && pending_.top().cancelled->load()) pending_.pop();
}

bool ManualRuntime::runOne(double until) {
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    dropCancelledHead();
    if (pending_.empty() || pending_.top().due > until) return false;
    entry = std::move(const_cast<Entry&>(pending_.top()));
    pending_.pop();
    now_ = std::max(now_, entry.due);
    current_ = entry.queue;
  }
  entry.task();
  {
    std::lock_guard lock(mutex_);
    current_ = nullptr;
    // Checked again because the task may have cancelled its own timer. The next due time counts
    // from the scheduled one, so a late run does not shift the rhythm.
    if (entry.interval > 0 && !entry.cancelled->load()) {
      entry.due += entry.interval;
      entry.sequence = nextSequence_++;
      pending_.push(std::move(entry));
    }
  }
  return true;
}

std::size_t ManualRuntime::runUntilIdle() {
  std::size_t count = 0;
  while (runOne(now())) ++count;
  return count;
}

// Steps through due times instead of jumping. From time 10, advance(5) runs a timer with first
// delay 2 and interval 2 at 12 and 14, leaves the run at 16 pending, and ends at 15.
void ManualRuntime::advance(double seconds) {
  const double target = now() + std::max(seconds, 0.0);
  while (runOne(target)) {
  }
  {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, target);
  }
  runUntilIdle();
}

std::optional<double> ManualRuntime::nextPendingDelay() {
  std::lock_guard lock(mutex_);
  dropCancelledHead();
  if (pending_.empty()) return std::nullopt;
  return std::max(0.0, pending_.top().due - now_);
}

std::size_t ManualRuntime::pendingCount() {
  std::lock_guard lock(mutex_);
  // Cancelled entries can sit behind a live head, out of dropCancelledHead's reach, so a copy is
  // emptied to find them.
  auto copy = pending_;
  std::size_t count = 0;
  while (!copy.empty()) {
    if (!copy.top().cancelled || !copy.top().cancelled->load()) ++count;
    copy.pop();
  }
  return count;
}

double ManualRuntime::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualRuntime::setWallTime(double secondsSince1970) {
  std::lock_guard lock(mutex_);
  // Stored as an offset so wall time follows virtual time: 1000 set at time 5 stores 995, and time
  // 15 reads 1010.
  wallOffset_ = secondsSince1970 - now_;
}

double ManualRuntime::uptime() const { return now(); }
double ManualRuntime::wallTime() const {
  std::lock_guard lock(mutex_);
  return wallOffset_ + now_;
}
double ManualRuntime::hostTime() const { return now(); }

}  // namespace corvane::base
