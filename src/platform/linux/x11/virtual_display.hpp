#pragma once

// A private X server started as a child process, for hosts without a
// display (`corvane-helper --headless`) and for tests: Xvfb by default, or
// any X server that understands -displayfd (the X.Org server with the dummy
// driver, for several monitors). The server picks a free display number and
// reports it once it accepts connections; it is terminated with this object
// and, through the parent-death signal, when this process dies.
//
// Used from the thread that creates it; start() blocks until the server is
// ready or the timeout passes.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::platform::x11 {

class VirtualDisplay {
 public:
  struct Options {
    int width = 1920;
    int height = 1080;
    // The server program; the default is found on PATH.
    std::string program = "Xvfb";
    // Replaces the screen and listening arguments entirely when not empty
    // (for servers other than Xvfb); -displayfd is always added.
    std::vector<std::string> arguments;
    double timeoutSeconds = 15;
    // Admit only clients that present a fresh random cookie (kept in a 0600
    // authority file in a private directory); without it any local user
    // could read this display and type into it. Clients find the cookie
    // through XAUTHORITY=authorityFile().
    bool authorize = false;
  };

  // Starts the server; null with `error` set when it does not come up.
  static std::unique_ptr<VirtualDisplay> start(const Options& options, std::string* error = nullptr);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // The display name to connect to, for example ":3".
  const std::string& name() const { return name_; }
  // The authority file with the cookie (empty without `authorize`).
  const std::string& authorityFile() const { return authorityFile_; }
  pid_t pid() const { return pid_; }

  // Terminates the server and waits for it. Idempotent.
  void stop();

 private:
  VirtualDisplay(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}

  pid_t pid_;
  std::string name_;
  std::string authorityDirectory_;
  std::string authorityFile_;
};

// Chooses the X display the helper works on. With `headless`: a private
// Xvfb that admits only holders of its cookie, held by `keep` for the life of
// the process; its name goes to DISPLAY and its authority file to XAUTHORITY
// so that libraries and child processes reading them use the same server. Otherwise $DISPLAY, which must accept a connection. On failure:
// false, with an error that names both ways out.
bool prepareHelperDisplay(bool headless, std::unique_ptr<VirtualDisplay>* keep, std::string* displayName,
                          std::string* error);

}  // namespace corvane::platform::x11
