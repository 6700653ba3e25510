#pragma once

// Starting system tools as child processes: an executable and its arguments,
// never through a shell, so no argument is ever interpreted. The child's
// output is discarded. Callable on any queue. Real implementation:
// posix_spawn (platform/linux); fake: records every launch (platform/fake).

#include <optional>
#include <string>
#include <vector>

namespace corvane::platform {

struct ToolCommand {
  std::string executable;  // an absolute path
  std::vector<std::string> arguments;
  friend bool operator==(const ToolCommand&, const ToolCommand&) = default;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Starts the tool and returns at once; the child is reaped in the
  // background. False when it could not be started.
  virtual bool launch(const ToolCommand& command) = 0;

  // Starts the tool and blocks the calling thread until it exits. The exit
  // status, or nullopt when it could not be started or did not exit normally.
  virtual std::optional<int> runToCompletion(const ToolCommand& command) = 0;
};

// The tools and applications behind the system actions that are not key
// presses. The defaults are the macOS ones; each platform's environment
// fills in its own.
struct SystemTools {
  // Locks the session; empty where the desktop locks on its own shortcut
  // (Control + Command + Q), which is pressed instead.
  ToolCommand lockScreen;
  ToolCommand displaySleep{"/usr/bin/pmset", {"displaysleepnow"}};
  ToolCommand sleep{"/usr/bin/pmset", {"sleepnow"}};
  // The application that shows all windows; when empty, the system's
  // keyboard shortcut for it (Control + Up Arrow) is pressed instead.
  std::string missionControlApplication = "/System/Applications/Mission Control.app";
};

}  // namespace corvane::platform
