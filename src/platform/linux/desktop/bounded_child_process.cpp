/*
 * Spawns one child with its output on two pipes, drains both with poll until they close or the
 * deadline passes, then collects the exit status. One deadline covers reading and waiting, and
 * every path after a successful spawn waits for the child or finds that it cannot be waited for.
 */
#include "platform/linux/desktop/bounded_child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace corvane::platform::desktop {
namespace {

// Owns both ends of a pipe. An end set to -1 has been closed already, and the destructor leaves it
// alone.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool open() {
    int fds[2];
    // Close-on-exec keeps these descriptors out of other children started at the same time; a
    // stray copy of a write end would hold back the end of file. The duplicates made for stdout
    // and stderr do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

// Blocks until the child is gone. An exit with 3 gives 3; death by a signal gives no value.
std::optional<int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

}  // namespace

ChildOutput runCapturingOutput(const ToolCommand& command, std::chrono::milliseconds timeLimit,
                               std::size_t outputLimit) {
  ChildOutput result;
  if (command.executable.empty()) return result;
  Pipe out, err;
  if (!out.open() || !err.open()) return result;

  // The pointers borrow the command's strings, which outlive the spawn. The list must end with a
  // null.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.executable.c_str()));
  for (const auto& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A child inherits blocked and ignored signals, so both are reset to give the program the usual
  // defaults.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, command.executable.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out.write);
  // The parent's write ends must be closed, or the reads below would never see the end of the
  // output.
  out.write = -1;
  ::close(err.write);
  err.write = -1;
  if (rc != 0) return result;

  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  std::string* sinks[2] = {&result.standardOutput, &result.standardError};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The rest is cut to whole milliseconds, so 0.4 ms left already counts as expired.
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        // Beyond the limit the output is read and dropped, so the child never
        // blocks on a full pipe.
        const std::size_t room = outputLimit - std::min(outputLimit, sinks[i]->size());
        // With a limit of 65536 and 65000 bytes held, a read of 4096 adds only 536.
        sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        // poll skips negative descriptors, so the finished pipe drops out while the other is still
        // read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (result.timedOut) {
    ::kill(pid, SIGKILL);
    // A killed child stays a zombie until it is waited for. Output read so far is kept in the
    // result.
    reap(pid);
    return result;
  }
  // Both pipes closed: the child is exiting; a child that closed them and
  // keeps running is held to the same deadline.
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
      return result;
    }
    if (done < 0 && errno != EINTR) return result;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      reap(pid);
      return result;
    }
    ::usleep(5000);
  }
}

}  // namespace corvane::platform::desktop
