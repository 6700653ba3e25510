/*
 * Holds tasks until finish() and then posts them to the main queue in the order they arrived.
 */
#include "streaming/stop_job.hpp"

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
  // A moved-from vector has unspecified contents, so clear() is what leaves it empty.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& waiter : waiters) mainQueue_->async(std::move(waiter));
}

}  // namespace corvane::streaming
