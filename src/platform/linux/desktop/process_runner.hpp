#pragma once

// Starts system tools with posix_spawn: the executable and its arguments go
// straight to the new process, never through a shell. Output goes to
// /dev/null and the child gets an empty stdin. Detached launches are reaped
// by a small waiter thread each, so no zombie is left behind. Callable from
// any thread.

#include "platform/process_runner.hpp"

namespace corvane::platform::desktop {

class PosixProcessRunner final : public ProcessRunner {
 public:
  bool launch(const ToolCommand& command) override;
  std::optional<int> runToCompletion(const ToolCommand& command) override;
};

}  // namespace corvane::platform::desktop
