#include "platform/linux/asio/asio_runtime.hpp"

#include <time.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace corvane::platform::asio {

namespace asio = boost::asio;

namespace {

double clockSeconds(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class SystemClock final : public base::Clock {
 public:
  double uptime() const override { return clockSeconds(CLOCK_MONOTONIC); }
  double wallTime() const override { return clockSeconds(CLOCK_REALTIME); }
  double hostTime() const override { return clockSeconds(CLOCK_MONOTONIC); }
};

std::chrono::steady_clock::duration toDuration(double seconds) {
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// A serial queue over any executor: a strand for pool queues, a strand over
// the main io_context for the main queue (only the main thread runs it).
class StrandQueue final : public base::Queue, public std::enable_shared_from_this<StrandQueue> {
 public:
  StrandQueue(asio::io_context& context, std::string label)
      : strand_(asio::make_strand(context)), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  void async(base::Task task) override { asio::post(strand_, std::move(task)); }

  base::WorkItem asyncAfter(double delaySeconds, base::Task task) override {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto timer = std::make_shared<asio::steady_timer>(strand_, toDuration(delaySeconds));
    timer->async_wait([timer, cancelled, task = std::move(task)](const boost::system::error_code&) {
      if (!cancelled->load()) task();
    });
    return base::WorkItem(cancelled);
  }

  base::TimerHandle scheduleRepeating(double firstDelaySeconds, double intervalSeconds, double,
                                      base::Task task) override {
    auto state = std::make_shared<Repeating>(strand_, std::move(task), intervalSeconds);
    state->timer.expires_after(toDuration(firstDelaySeconds));
    Repeating::arm(state);
    return base::TimerHandle(state->cancelled);
  }

  bool isCurrent() const override { return strand_.running_in_this_thread(); }

 private:
  using Strand = asio::strand<asio::io_context::executor_type>;

  struct Repeating {
    Repeating(const Strand& strand, base::Task t, double interval)
        : timer(strand), task(std::move(t)), period(toDuration(interval > 0 ? interval : 1e-3)) {}
    asio::steady_timer timer;
    base::Task task;
    std::chrono::steady_clock::duration period;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

    static void arm(const std::shared_ptr<Repeating>& self) {
      self->timer.async_wait([self](const boost::system::error_code&) {
        if (self->cancelled->load()) return;
        self->task();
        if (self->cancelled->load()) return;
        // Next deadline from the previous one, so the period does not drift.
        self->timer.expires_at(self->timer.expiry() + self->period);
        arm(self);
      });
    }
  };

  Strand strand_;
  std::string label_;
};

// An io_context whose services can be shut down ahead of its destruction.
// Handlers on one context own objects of the other (a main-queue task holding
// a pool socket, a pool handler holding a main-queue strand), so both contexts
// drop their handlers before either one's services are destroyed.
class Context final : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void dropHandlers() { shutdown(); }
};

}  // namespace

struct AsioRuntime::Impl {
  Context mainContext{1};
  Context poolContext;
  asio::executor_work_guard<asio::io_context::executor_type> mainGuard{mainContext.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> poolGuard{poolContext.get_executor()};
  std::vector<std::thread> workers;
  std::shared_ptr<StrandQueue> main;
  SystemClock clock;
};

AsioRuntime::AsioRuntime(unsigned poolThreads) : impl_(std::make_unique<Impl>()) {
  impl_->main = std::make_shared<StrandQueue>(impl_->mainContext, "main");
  for (unsigned i = 0; i < std::max(1u, poolThreads); ++i) {
    impl_->workers.emplace_back([this] { impl_->poolContext.run(); });
  }
}

AsioRuntime::~AsioRuntime() {
  impl_->poolGuard.reset();
  impl_->poolContext.stop();
  for (auto& worker : impl_->workers) worker.join();
  impl_->mainGuard.reset();
  impl_->mainContext.stop();
  // Work still queued (a connection waiting out a delay, a task posted to
  // the main queue after run() returned) is released here, while both
  // contexts' services still exist: a released object may close a socket of
  // one context or a strand of the other.
  impl_->mainContext.dropHandlers();
  impl_->poolContext.dropHandlers();
}

base::QueuePtr AsioRuntime::mainQueue() { return impl_->main; }

base::QueuePtr AsioRuntime::makeQueue(const std::string& label) {
  return std::make_shared<StrandQueue>(impl_->poolContext, label);
}

const base::Clock& AsioRuntime::clock() const { return impl_->clock; }

void AsioRuntime::run() {
  impl_->mainContext.restart();
  impl_->mainContext.run();
}

void AsioRuntime::stop() { impl_->mainContext.stop(); }

void* AsioRuntime::poolContext() { return &impl_->poolContext; }
void* AsioRuntime::mainContext() { return &impl_->mainContext; }

}  // namespace corvane::platform::asio
