#pragma once

// A Runtime owns the main queue, makes labelled serial queues and owns the
// clocks. app/main.cpp creates the Asio runtime; tests create ManualRuntime.

#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/queue.hpp"

namespace corvane::base {

class Runtime {
 public:
  virtual ~Runtime() = default;

  // The queue of the process's main thread: the server, sessions and most
  // components live on it.
  virtual QueuePtr mainQueue() = 0;

  // A new serial queue, for example "pallimo.capture" or "pallimo.client-net".
  virtual QueuePtr makeQueue(const std::string& label) = 0;

  virtual const Clock& clock() const = 0;
};

}  // namespace corvane::base
