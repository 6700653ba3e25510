#pragma once

// End-to-end support: runs the real corvane-helper with its state in a fresh
// temporary home (HOME, XDG_DATA_HOME and XDG_CONFIG_HOME point there, so no
// test touches the user's pairing), reads the pairing URLs it prints, and runs
// corvane-phone against it; and small readers of what the phone and the
// tools the tests run print.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "integration/child_process.hpp"

namespace corvane::testing {

std::string helperExecutable();
std::string phoneExecutable();

class HelperProcess {
 public:
  // `home`: reuse a home from an earlier run (empty: a new one, removed at
  // the end). `environment`: extra "NAME=value" entries (DISPLAY, ...).
  // `arguments`: command-line arguments of the helper.
  explicit HelperProcess(std::string home = {}, std::vector<std::string> environment = {},
                         std::vector<std::string> arguments = {});
  ~HelperProcess();

  // The next "Pairing URL: ..." line printed, without the prefix.
  std::optional<std::string> waitForPairingURL(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads stdout lines until one contains `text`; every line read is kept.
  bool waitForLine(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  const std::vector<std::string>& lines() const { return lines_; }

  // New pairing code (SIGUSR1).
  void rotatePairing();
  // Shut down and start anew with the same arguments (SIGHUP).
  void relaunch();
  // SIGTERM, then the exit code (nullopt when it did not exit in time).
  std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  const std::string& home() const { return home_; }
  // Keeps the home directory after this process object is gone.
  void keepHome() { ownsHome_ = false; }

 private:
  std::string home_;
  bool ownsHome_ = false;
  std::vector<std::string> lines_;
  std::unique_ptr<ChildProcess> process_;
};

// corvane-phone --url URL --host 127.0.0.1 <arguments...>
std::unique_ptr<ChildProcess> startPhone(const std::string& url, std::vector<std::string> arguments);

// Runs a shell command to its end; what it printed on stdout.
std::string runCommand(const std::string& command);

// A number field of a JSON line the phone printed (its record summary, a
// frame-log line); -1 when missing.
double field(const std::string& json, const std::string& name);

}  // namespace corvane::testing
