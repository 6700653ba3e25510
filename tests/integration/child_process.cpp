/*
 * Launches a program on three pipes and lets a test drive it under deadlines. The constructor
 * forks and keeps the parent's pipe ends. Reads of stdout all go through one buffer that fill()
 * tops up, so bytes left over from one call are served to the next, while stderr collects
 * separately. The exit status is cached once reaped, and the destructor and signal() consult it
 * before touching the process.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace corvane::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the new program. If it inherited the write end of
  // its own stdin, closeStdin() would never give it end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (auto& extra : environment) {
    // The name keeps its "=", so "PATH=/x" replaces "PATH=..." but leaves "PATHEXT=..." alone.
    const auto name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env.push_back(extra);
  }
  // These pointers refer into argv and env, which must not change until the exec.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive the exec. If the exec fails,
  // wait() reports 127.
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // stdin_ stays blocking, so writeAll() can wait on a full pipe; only the two output ends become
  // non-blocking.
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
  ::fcntl(stderr_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  closeStdin();
  // A cached exit code means the pid was already reaped and may belong to another process by now.
  if (pid_ > 0 && !exitCode_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdout_ >= 0) ::close(stdout_);
  if (stderr_ >= 0) ::close(stderr_);
}

bool ChildProcess::writeAll(const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(stdin_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::closeStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

// Returns true after a single successful read, so callers loop. Reading comes before the deadline
// check, so even a zero timeout picks up waiting bytes.
bool ChildProcess::fill(std::chrono::steady_clock::time_point deadline) {
  if (stdoutEof_) return false;
  for (;;) {
    char chunk[65536];
    const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
    if (n > 0) {
      buffered_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      stdoutEof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    // Truncates to whole milliseconds: 0.7 ms left counts as 0 and ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{stdout_, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

std::string ChildProcess::readExactly(std::size_t size, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffered_.size() < size && fill(deadline)) {
  }
  const std::size_t n = std::min(size, buffered_.size());
  std::string out = buffered_.substr(0, n);
  buffered_.erase(0, n);
  return out;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    // An unfinished line stays in buffered_ for a later read.
    if (!fill(deadline)) return std::nullopt;
  }
}

std::string ChildProcess::readAll(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  std::string out;
  out.swap(buffered_);
  return out;
}

std::string ChildProcess::drainStderr(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    char chunk[4096];
    const ssize_t n = ::read(stderr_, chunk, sizeof chunk);
    if (n > 0) {
      stderrText_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{stderr_, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
  // The text accumulates across calls and is not cleared.
  return stderrText_;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (exitCode_) return exitCode_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Kept because a child can be reaped only once. Death by SIGKILL (9) gives 137.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitCode_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::signal(int signo) {
  if (pid_ > 0 && !exitCode_) ::kill(pid_, signo);
}

}  // namespace corvane::testing
