#pragma once

// Test support: a private headless GNOME Wayland session for one test: its
// own session D-Bus (dbus-daemon), PipeWire and WirePlumber, and Mutter as a
// headless Wayland compositor with one or more virtual monitors. Everything
// lives in a temporary directory (runtime directory, home, bus socket);
// nothing of the machine's own desktop is used or touched, and everything is
// stopped when the object goes.
//
// While it runs, the test process itself points at it (session bus address,
// runtime directory, Wayland display): the back end under test finds the
// session the way it finds a real one. The old values come back afterwards.
//
// available() is false when a program is missing or the session did not come
// up; the test then skips itself with reason(). Header-only so that every
// test folder can include it as "support/private_gnome_session.hpp".

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::testing {

class PrivateGnomeSession {
 public:
  struct Options {
    // One "WIDTHxHEIGHT" per virtual monitor.
    std::vector<std::string> monitors = {"1280x720"};
  };

  PrivateGnomeSession() : PrivateGnomeSession(Options{}) {}
  explicit PrivateGnomeSession(const Options& options) {
    for (const char* program : {"/usr/bin/dbus-daemon", "/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/mutter",
                                "/usr/bin/gdbus"}) {
      if (::access(program, X_OK) != 0) {
        reason_ = std::string("install mutter, pipewire and wireplumber (") + program + " is missing)";
        return;
      }
    }
    char pattern[] = "/tmp/corvane-gnome-XXXXXX";
    if (!::mkdtemp(pattern)) {
      reason_ = "cannot create a temporary directory";
      return;
    }
    dir_ = pattern;
    std::filesystem::create_directories(runtimeDir());
    std::filesystem::permissions(runtimeDir(), std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir_ + "/home");
    busAddress_ = "unix:path=" + dir_ + "/bus";

    vars_ = {{"XDG_RUNTIME_DIR", runtimeDir()},
             {"HOME", dir_ + "/home"},
             {"XDG_CONFIG_HOME", dir_ + "/home/.config"},
             {"XDG_DATA_HOME", dir_ + "/home/.local/share"},
             {"XDG_CACHE_HOME", dir_ + "/home/.cache"},
             {"XDG_STATE_HOME", dir_ + "/home/.local/state"},
             {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
             {"GSETTINGS_BACKEND", "memory"},
             {"XDG_SESSION_TYPE", "wayland"},
             {"XDG_CURRENT_DESKTOP", "GNOME"},
             {"WAYLAND_DISPLAY", "wayland-0"},
             {"NO_AT_BRIDGE", "1"}};

    if (!launch({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + busAddress_}) ||
        !waitFor([&] { return std::filesystem::exists(dir_ + "/bus"); })) {
      {
      fail("dbus-daemon did not start");
      return;
    }
    }
    if (!launch({"/usr/bin/pipewire"}) ||
        !waitFor([&] { return std::filesystem::exists(runtimeDir() + "/pipewire-0"); })) {
      {
      fail("pipewire did not start");
      return;
    }
    }
    if (!launch({"/usr/bin/wireplumber"})) {
      fail("wireplumber did not start");
      return;
    }
    std::vector<std::string> mutter = {"/usr/bin/mutter", "--headless", "--wayland", "--no-x11"};
    for (const auto& m : options.monitors) {
      mutter.push_back("--virtual-monitor");
      mutter.push_back(m);
    }
    if (!launch(mutter, dir_ + "/mutter.log")) {
      fail("mutter did not start");
      return;
    }
    // Ready once the compositor owns its screen-cast name and the Wayland
    // socket is there; it gives up when mutter exits.
    const bool ready = waitFor([&] {
      return std::filesystem::exists(runtimeDir() + "/wayland-0") && hasOwner("org.gnome.Mutter.ScreenCast") &&
             hasOwner("org.gnome.Mutter.RemoteDesktop");
    });
    if (!ready) {
      fail("mutter --headless did not come up: " + mutterLog());
      return;
    }

    // The test process talks to this session from now on.
    for (const auto& [name, value] : vars_) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    for (const char* name : {"DISPLAY"}) {
      const char* old = ::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(name);
    }
    available_ = true;
  }

  ~PrivateGnomeSession() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // Clients first, the bus last.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stopProcess(*it);
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  PrivateGnomeSession(const PrivateGnomeSession&) = delete;
  PrivateGnomeSession& operator=(const PrivateGnomeSession&) = delete;

  bool available() const { return available_; }
  const std::string& reason() const { return reason_; }
  std::string runtimeDir() const { return dir_ + "/runtime"; }
  const std::string& busAddress() const { return busAddress_; }

  // The variables a child process needs to join this session.
  std::vector<std::string> environment() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : vars_) out.push_back(name + "=" + value);
    return out;
  }

  // Starts a program in the session (a test client, wl-copy); its pid. It is
  // stopped with the session unless stopped before.
  pid_t start(const std::vector<std::string>& argv, const std::string& logFile = {}) {
    pid_t pid = spawn(argv, logFile);
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }

  // Runs a program in the session to its end and returns what it printed
  // (stdout), or nullopt when it failed. `input` goes to its stdin.
  std::optional<std::string> run(const std::vector<std::string>& argv) const {
    std::string command = "env";
    for (const auto& e : environment()) command += " '" + e + "'";
    for (const auto& a : argv) command += " '" + a + "'";
    command += " 2>>'" + dir_ + "/run.err'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    std::array<char, 4096> chunk{};
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
    if (::pclose(pipe) != 0) return std::nullopt;
    return out;
  }

  void stopProcess(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }

  // What the programs started by run() said on stderr.
  std::string runErrors() const {
    std::ifstream in(dir_ + "/run.err");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string mutterLog() const {
    std::ifstream in(dir_ + "/mutter.log");
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
  }

 private:
  void fail(std::string why) { reason_ = std::move(why); }

  bool launch(const std::vector<std::string>& argv, const std::string& logFile = {}) {
    pid_t pid = spawn(argv, logFile);
    if (pid <= 0) return false;
    pids_.push_back(pid);
    return true;
  }

  // Polls `ready` until it holds; false when a started program exited first
  // or nothing came after a generous while.
  template <typename Ready>
  bool waitFor(Ready ready) {
    for (int i = 0; i < 600; ++i) {
      if (ready()) return true;
      for (pid_t pid : pids_) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  bool hasOwner(const std::string& name) const {
    auto out = run({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name});
    return out && out->find("true") != std::string::npos;
  }

  pid_t spawn(const std::vector<std::string>& argv, const std::string& logFile) const {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const char* drop : {"DISPLAY", "XAUTHORITY", "PULSE_SERVER"}) env.erase(drop);
    for (const auto& [name, value] : vars_) env[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : entries) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = logFile.empty() ? "/dev/null" : logFile;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  std::string dir_;
  std::string busAddress_;
  std::vector<std::pair<std::string, std::string>> vars_;
  std::map<std::string, std::optional<std::string>> saved_;
  std::vector<pid_t> pids_;
  bool available_ = false;
  std::string reason_;
};

}  // namespace corvane::testing
