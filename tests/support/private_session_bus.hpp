#pragma once

// A private D-Bus session bus for tests that talk to desktop services (the
// accessibility bus, file managers, secret services): dbus-daemon with the
// standard session configuration, so services are activated from the
// system's service files, on a socket of its own. The test points
// DBUS_SESSION_BUS_ADDRESS at address(). Stopping the daemon ends what it
// activated (they leave with their bus). Header-only.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace corvane::testing {

class PrivateSessionBus {
 public:
  // Null (with a reason in `error`) when dbus-daemon cannot be started.
  static std::unique_ptr<PrivateSessionBus> start(std::string* error = nullptr) {
    int out[2];
    if (::pipe(out) != 0) return nullptr;
    const pid_t pid = ::fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::setpgid(0, 0);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    auto bus = std::unique_ptr<PrivateSessionBus>(new PrivateSessionBus(pid));
    FILE* stream = ::fdopen(out[0], "r");
    char line[1024] = {};
    if (!stream || !std::fgets(line, sizeof line, stream)) {
      if (stream) std::fclose(stream);
      if (error) *error = "dbus-daemon did not start";
      return nullptr;
    }
    std::fclose(stream);
    bus->address_ = line;
    while (!bus->address_.empty() && (bus->address_.back() == '\n' || bus->address_.back() == '\r')) {
      bus->address_.pop_back();
    }
    return bus;
  }

  ~PrivateSessionBus() {
    // The daemon leads its own process group; what it activated leaves with
    // its bus.
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  const std::string& address() const { return address_; }

 private:
  explicit PrivateSessionBus(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::string address_;
};

}  // namespace corvane::testing
