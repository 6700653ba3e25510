#include "streaming/stop_job.hpp"

#include <map>

#include "platform/screen_capture.hpp"

namespace corvane::streaming {

void StopJob::whenFinished(base::Task task) {
  if (finished_) {
    mainQueue_->async(std::move(task));
    return;
  }
  waiters_.push_back(std::move(task));
}

void StopJob::finish() {
  if (finished_) return;
  finished_ = true;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& waiter : waiters) mainQueue_->async(std::move(waiter));
}

std::shared_ptr<StopJob>& pendingStopTask(const std::shared_ptr<platform::ScreenCapture>& capture) {
  // Keyed by the service's identity (its control block), so a service that
  // died cannot lend its entry to a new one at the same address.
  static std::map<std::weak_ptr<platform::ScreenCapture>, std::shared_ptr<StopJob>,
                  std::owner_less<std::weak_ptr<platform::ScreenCapture>>>
      jobs;
  for (auto it = jobs.begin(); it != jobs.end();) {
    it = it->first.expired() ? jobs.erase(it) : std::next(it);
  }
  return jobs[capture];
}

}  // namespace corvane::streaming
