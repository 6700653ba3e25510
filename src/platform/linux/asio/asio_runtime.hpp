#pragma once

// The production runtime on Boost.Asio. The main queue runs on the thread that
// calls run() (the process's main thread); every other queue is a strand over
// a small thread pool, so each stays serial while queues run in parallel.
// Timers are steady timers. Asio headers stay inside asio_runtime.cpp.

#include <memory>
#include <string>

#include "base/runtime.hpp"

namespace corvane::platform::asio {

class AsioRuntime final : public base::Runtime {
 public:
  // `poolThreads` workers serve every queue other than the main one.
  explicit AsioRuntime(unsigned poolThreads = 2);
  ~AsioRuntime() override;

  base::QueuePtr mainQueue() override;
  base::QueuePtr makeQueue(const std::string& label) override;
  const base::Clock& clock() const override;

  // Runs the main queue on the calling thread until stop() is called.
  void run();
  // Makes run() return after the task that is running now. Thread-safe.
  void stop();

  // The io_context behind the pool, for back ends that do their own I/O
  // (sockets, TLS). Returned as an opaque pointer to keep Asio out of this
  // header; platform/linux code casts it back with asioContext().
  void* poolContext();
  void* mainContext();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform::asio
