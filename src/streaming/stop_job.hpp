#pragma once

// StopJob: one asynchronous stop of a capture stream, and StopJobs, the
// "pendingStopTask" that orders them. A new stop waits for the previous one
// and a new start waits for the latest, so a stream never starts while an
// earlier one is still being torn down (capture services misbehave when
// streams of one process overlap). Main queue only.
//
// One StopJobs belongs to one capture service: it travels with the service
// in StreamerServices, so every streamer on that service shares it, and
// streamers on another service (another test's fakes) do not.

#include <memory>
#include <vector>

#include "base/queue.hpp"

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

class StopJobs {
 public:
  // The most recently started stop job (empty when none was started).
  // Assign to replace it.
  std::shared_ptr<StopJob>& pending() { return pending_; }

 private:
  std::shared_ptr<StopJob> pending_;
};

}  // namespace corvane::streaming
