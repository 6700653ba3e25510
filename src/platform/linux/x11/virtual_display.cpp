/*
 * Starts an X server as a child process and learns its display number through a pipe handed over
 * with -displayfd. The steps are ordered: the cookie file must exist before the fork, the pipe is
 * read until a newline, end of file or the timeout, and the file is rewritten once the number is
 * known. Until the VirtualDisplay object exists, start() cleans up by hand on each failure; after
 * that the destructor does it through stop(). prepareHelperDisplay either uses this and exports
 * the result to the environment, or checks that the existing display accepts a connection.
 */
#include "platform/linux/x11/virtual_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/random.hpp"

#include "platform/linux/x11/xcb_connection.hpp"

namespace corvane::platform::x11 {

namespace {

// Monotonic time, so a change of the wall clock neither shortens nor stretches the deadlines
// below.
double monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Polls every 10 ms and reaps the child when it has ended. ECHILD means there is no such child
// left to wait for, which counts as exited. False means it was still there when the time ran out.
bool waitForExit(pid_t pid, double seconds) {
  const double until = monotonicNow() + seconds;
  while (true) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (monotonicNow() >= until) return false;
    usleep(10000);
  }
}

// One entry of an X authority file (the format libXau reads): family,
// address, display number, protocol name and cookie, each but the family
// preceded by a 16-bit big-endian length. FamilyWild matches any address.
std::string authorityEntry(const std::string& number, const std::array<std::uint8_t, 16>& cookie) {
  // High byte first: the 18 characters of the protocol name are preceded by 0x00 0x12.
  auto field = [](std::string& out, const std::string& bytes) {
    out.push_back(static_cast<char>(bytes.size() >> 8));
    out.push_back(static_cast<char>(bytes.size() & 0xff));
    out += bytes;
  };
  std::string entry{'\xff', '\xff'};
  field(entry, "");
  field(entry, number);
  field(entry, "MIT-MAGIC-COOKIE-1");
  field(entry, std::string(cookie.begin(), cookie.end()));
  return entry;
}

// Writes `contents` to a new 0600 file and renames it over `path`.
bool writePrivateFile(const std::string& path, const std::string& contents) {
  // The new file lies beside the target so that the rename stays within one file system and
  // replaces it in one step; a reader sees the old contents or the new, not a part. O_EXCL makes
  // an existing ".new" file a failure. A short write also counts as a failure.
  const std::string temporary = path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(const Options& options, std::string* error) {
  std::string authorityDirectory, authorityFile;
  std::array<std::uint8_t, 16> cookie{};
  // For failures before the VirtualDisplay object exists; it does nothing when no directory was
  // made.
  auto removeAuthority = [&] {
    std::error_code ignored;
    if (!authorityDirectory.empty()) std::filesystem::remove_all(authorityDirectory, ignored);
  };
  if (options.authorize) {
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    // A relative or empty XDG_RUNTIME_DIR is passed over for /tmp. mkdtemp replaces the X's in
    // place, so `pattern` holds the real path afterwards, and the directory is open to this user
    // alone.
    std::string pattern = std::string(runtimeDir && *runtimeDir == '/' ? runtimeDir : "/tmp") + "/corvane-x-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      if (error) *error = std::string("cannot create a private directory: ") + std::strerror(errno);
      return nullptr;
    }
    authorityDirectory = pattern;
    authorityFile = authorityDirectory + "/Xauthority";
    base::secureRandomBytes(cookie);
    // The server reads every cookie of the file whatever its display number.
    if (!writePrivateFile(authorityFile, authorityEntry("", cookie))) {
      removeAuthority();
      if (error) *error = "cannot write the X authority file";
      return nullptr;
    }
  }

  int fds[2];
  // Both ends close on exec, so other programs this process starts do not hold the pipe open; the
  // child lifts this for its write end.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    removeAuthority();
    if (error) *error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return nullptr;
  }
  // With the defaults, `authorize` and write end 7 this gives: Xvfb -screen 0 1920x1080x24
  // -nolisten tcp -noreset -auth FILE -displayfd 7. The -noreset option keeps the server from
  // resetting when its last client leaves.
  std::vector<std::string> args{options.program};
  if (options.arguments.empty()) {
    args.insert(args.end(), {"-screen", "0",
                             std::to_string(options.width) + "x" + std::to_string(options.height) + "x24",
                             "-nolisten", "tcp", "-noreset"});
  } else {
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  }
  if (options.authorize) args.insert(args.end(), {"-auth", authorityFile});
  args.insert(args.end(), {"-displayfd", std::to_string(fds[1])});
  // These pointers refer into the strings of `args`, which must not change until the exec. They
  // are built before the fork because the child must not allocate memory.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Taken before the fork so that the child can tell whether its parent is still the same process.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    removeAuthority();
    if (error) *error = std::string("cannot start ") + options.program + ": " + std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    // The server must not inherit the helper's blocked or ignored signals,
    // or neither the parent-death signal nor stop() could end it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before the prctl call, its death signal will not come; a changed parent
    // id reveals that, and the child quits.
    if (getppid() != parent) _exit(127);
    // In a session of its own the server does not get a Ctrl+C typed at the helper's terminal.
    setsid();
    const int flags = fcntl(fds[1], F_GETFD);
    // Clears the flag in the child's copy only, so the server inherits the descriptor named in its
    // arguments.
    fcntl(fds[1], F_SETFD, flags & ~FD_CLOEXEC);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execvp(argv[0], argv.data());
    // Reached when the exec failed; exiting closes the pipe, which the parent reads as end of
    // file.
    _exit(127);
  }
  // The parent must drop its copy of the write end, or read() would not report end of file when
  // the server exits early.
  close(fds[1]);

  std::string number;
  std::string failure;
  const double until = monotonicNow() + options.timeoutSeconds;
  while (true) {
    const double left = until - monotonicNow();
    if (left <= 0) {
      failure = options.program + " did not report a display within " +
                std::to_string(static_cast<int>(options.timeoutSeconds)) + " s";
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    // The added millisecond rounds up: with 0.4 ms left, poll waits 1 ms instead of returning at
    // once and spinning.
    const int ready = poll(&pfd, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[32];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = options.program + " exited before it accepted connections (is it installed?)";
      break;
    }
    // The number may arrive in pieces; the newline marks it as complete.
    number.append(buffer, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  // "99\n" has become "99" by now and passes; an empty or non-numeric report is refused, since the
  // number becomes part of the display name.
  if (!failure.empty() || number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    kill(pid, SIGTERM);
    if (!waitForExit(pid, 2)) {
      kill(pid, SIGKILL);
      waitForExit(pid, 2);
    }
    removeAuthority();
    if (error) *error = failure.empty() ? options.program + " reported no display number" : failure;
    return nullptr;
  }
  auto display = std::unique_ptr<VirtualDisplay>(new VirtualDisplay(pid, ":" + number));
  if (options.authorize) {
    // Handed over before the write below, so that if it fails, destroying `display` ends the
    // server and removes the directory.
    display->authorityDirectory_ = authorityDirectory;
    display->authorityFile_ = authorityFile;
    // Clients look a cookie up by display number, so the entry they use is
    // written once the number is known.
    if (!writePrivateFile(authorityFile, authorityEntry("", cookie) + authorityEntry(number, cookie))) {
      if (error) *error = "cannot write the X authority file";
      return nullptr;
    }
  }
  return display;
}

VirtualDisplay::~VirtualDisplay() { stop(); }

// Asks with SIGTERM, then forces with SIGKILL after 5 seconds, so it can block for about 10.
// Clearing the pid and the paths makes a second call do nothing and keeps a reused pid from being
// signalled.
void VirtualDisplay::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (!waitForExit(pid_, 5)) {
      kill(pid_, SIGKILL);
      waitForExit(pid_, 5);
    }
    pid_ = -1;
  }
  if (!authorityDirectory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(authorityDirectory_, ignored);
    authorityDirectory_.clear();
    authorityFile_.clear();
  }
}

// With `headless`, `keep` must not be null; `displayName` and `error` may be.
bool prepareHelperDisplay(bool headless, std::unique_ptr<VirtualDisplay>* keep, std::string* displayName,
                          std::string* error) {
  static const std::string kWaysOut =
      "Run the helper inside an X session (DISPLAY set, for example DISPLAY=:0), or start it with --headless "
      "to give it a private virtual display (needs Xvfb, which scripts/install-deps.sh installs).";
  if (headless) {
    std::string why;
    VirtualDisplay::Options options;
    options.authorize = true;
    auto display = VirtualDisplay::start(options, &why);
    if (!display) {
      if (error) *error = "cannot start a virtual display: " + why + ". " + kWaysOut;
      return false;
    }
    ::setenv("DISPLAY", display->name().c_str(), 1);
    ::setenv("XAUTHORITY", display->authorityFile().c_str(), 1);
    if (displayName) *displayName = display->name();
    *keep = std::move(display);
    return true;
  }
  std::string why;
  // The connection is a probe: the temporary is destroyed as soon as the condition has been
  // evaluated.
  if (!XcbConnection::open({}, &why)) {
    if (error) *error = "no usable X display: " + why + ". " + kWaysOut;
    return false;
  }
  if (displayName) *displayName = std::getenv("DISPLAY");
  return true;
}

}  // namespace corvane::platform::x11
