#pragma once

// Test support: runs a program with pipes on its stdin, stdout and stderr,
// for driving independent peers (openssl s_client / s_server) and the
// helper's own executables from tests.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

class ChildProcess {
 public:
  // `environment` entries ("NAME=value") are added to the current environment.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment = {});
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool writeAll(const void* data, std::size_t size);
  bool writeAll(const std::string& text) { return writeAll(text.data(), text.size()); }
  void closeStdin();

  // Reads exactly `size` bytes from stdout, or fewer at end of file or
  // timeout.
  std::string readExactly(std::size_t size, std::chrono::milliseconds timeout);
  // Reads one line (without the newline) from stdout; nullopt at end of file
  // or timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Reads stdout until end of file or timeout.
  std::string readAll(std::chrono::milliseconds timeout);
  // Everything written to stderr so far (drained without blocking).
  std::string drainStderr(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // Waits for the exit; nullopt on timeout. Exit code, or 128 + signal.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int signo);
  pid_t pid() const { return pid_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string buffered_;
  std::string stderrText_;
  bool stdoutEof_ = false;
  std::optional<int> exitCode_;
};

}  // namespace corvane::testing
