#pragma once

// Runs a program to completion and keeps what it printed: the executable and
// its arguments go straight to the child (never a shell), stdin is
// /dev/null, stdout and stderr are read through pipes up to a size limit
// each, and a child that outlives its time limit is killed. Blocks the
// calling thread; callable from any thread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/process_runner.hpp"

namespace corvane::platform::desktop {

struct ChildOutput {
  // Exit status; absent when the program could not start, was killed or did
  // not exit normally.
  std::optional<int> exitStatus;
  bool timedOut = false;
  std::string standardOutput;
  std::string standardError;
};

ChildOutput runCapturingOutput(const ToolCommand& command, std::chrono::milliseconds timeLimit,
                               std::size_t outputLimit = 64 * 1024);

}  // namespace corvane::platform::desktop
