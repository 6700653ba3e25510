#pragma once

// StopJob: one asynchronous stop of a capture stream, and the process-wide
// "pendingStopTask" that orders them. A new stop waits for the previous one
// and a new start waits for the latest, so a stream never starts while an
// earlier one is still being torn down (capture services misbehave when
// streams of one process overlap). Main queue only.
//
// The pending job is kept per capture service; a process has one, so in
// practice it is process-wide, while tests with their own fake services do
// not see each other's jobs.

#include <memory>
#include <vector>

#include "base/queue.hpp"

namespace corvane::platform {
class ScreenCapture;
}

namespace corvane::streaming {

class StopJob {
 public:
  explicit StopJob(base::QueuePtr mainQueue) : mainQueue_(std::move(mainQueue)) {}

  bool isFinished() const { return finished_; }

  // Runs `task` on the main queue once the job has finished (posted at once
  // when it already has).
  void whenFinished(base::Task task);

  // Marks the job finished and releases its waiters. Later calls do nothing.
  void finish();

 private:
  base::QueuePtr mainQueue_;
  bool finished_ = false;
  std::vector<base::Task> waiters_;
};

// The most recently started stop job for streams of `capture` (empty when
// none was started). Assign to replace it.
std::shared_ptr<StopJob>& pendingStopTask(const std::shared_ptr<platform::ScreenCapture>& capture);

}  // namespace corvane::streaming
