#pragma once

// A process runner for tests: records every command; `canLaunch` false plays
// a missing executable.

#include <optional>
#include <vector>

#include "platform/process_runner.hpp"

namespace corvane::platform::fake {

class FakeProcessRunner final : public ProcessRunner {
 public:
  bool canLaunch = true;
  int exitStatus = 0;
  std::vector<ToolCommand> launched;  // launch()
  std::vector<ToolCommand> waited;    // runToCompletion()

  bool launch(const ToolCommand& command) override {
    launched.push_back(command);
    return canLaunch;
  }
  std::optional<int> runToCompletion(const ToolCommand& command) override {
    waited.push_back(command);
    if (!canLaunch) return std::nullopt;
    return exitStatus;
  }
};

}  // namespace corvane::platform::fake
