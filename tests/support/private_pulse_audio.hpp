#pragma once

// Test support: a private PulseAudio daemon for one test. It has its own
// runtime directory, home and socket (nothing of the machine's own sound
// setup is used or touched), one null sink ("corvane_test", 48 kHz stereo)
// that is the default output, and no autospawn, D-Bus or system instance.
// Clients reach it through server() (a "unix:" address) or environment()
// (PULSE_SERVER for child processes). Header-only so that every test folder
// can include it as "support/private_pulse_audio.hpp".
//
// available() is false when pulseaudio is not installed or did not come up;
// the test then skips itself with reason().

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
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::testing {

class PrivatePulseAudio {
 public:
  static constexpr const char* kSink = "corvane_test";

  PrivatePulseAudio() {
    char pattern[] = "/tmp/corvane-pulse-XXXXXX";
    if (!::mkdtemp(pattern)) {
      reason_ = "cannot create a temporary directory";
      return;
    }
    dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/runtime");
    std::filesystem::create_directories(dir_ + "/home");
    socket_ = dir_ + "/native";
    if (::access("/usr/bin/pulseaudio", X_OK) != 0 || ::access("/usr/bin/pactl", X_OK) != 0) {
      reason_ = "install pulseaudio and pulseaudio-utils";
      return;
    }
    std::vector<std::string> argv = {
        "/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
        // Running as root (CI) needs an explicit per-user instance.
        "--system=no", "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "--log-level=error",
        "-L", std::string("module-null-sink sink_name=") + kSink + " rate=48000 channels=2",
        "-L", "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1"};
    pid_ = spawn(argv, /*quiet=*/true);
    if (pid_ <= 0) {
      reason_ = "pulseaudio did not start";
      return;
    }
    // Ready once it answers; it gives up when the daemon exits.
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        reason_ = "pulseaudio exited at start";
        return;
      }
      if (std::filesystem::exists(socket_) && pactl({"info"})) {
        available_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reason_ = "pulseaudio did not answer within 20 s";
  }

  ~PrivatePulseAudio() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  PrivatePulseAudio(const PrivatePulseAudio&) = delete;
  PrivatePulseAudio& operator=(const PrivatePulseAudio&) = delete;

  bool available() const { return available_; }
  const std::string& reason() const { return reason_; }
  std::string server() const { return "unix:" + socket_; }
  // For child processes (helper, phone): where their sound server is.
  std::vector<std::string> environment() const { return {"PULSE_SERVER=" + server()}; }

  // Runs pactl against this server; its output, or nullopt when it failed.
  std::optional<std::string> pactl(const std::vector<std::string>& arguments) const {
    std::string command = "/usr/bin/pactl -s '" + server() + "'";
    for (const auto& a : arguments) command += " '" + a + "'";
    command += " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    std::array<char, 4096> chunk{};
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
    const int status = ::pclose(pipe);
    if (status != 0) return std::nullopt;
    return out;
  }

  // Plays a sine of `hertz` into the sink until stopped (the daemon's sine
  // module); the module index, or nullopt.
  std::optional<std::string> playSine(int hertz) const {
    auto index = pactl({"load-module", "module-sine", std::string("sink=") + kSink,
                        "frequency=" + std::to_string(hertz)});
    if (!index) return std::nullopt;
    while (!index->empty() && (index->back() == '\n' || index->back() == ' ')) index->pop_back();
    return index;
  }
  void unload(const std::string& module) const { pactl({"unload-module", module}); }

  // How many recording streams the server has now.
  int recordingStreams() const {
    auto list = pactl({"list", "short", "source-outputs"});
    if (!list) return -1;
    int lines = 0;
    for (char c : *list) lines += c == '\n' ? 1 : 0;
    return lines;
  }

  // Adds another null sink and makes it the default output.
  bool switchDefaultTo(const std::string& sink) const {
    return pactl({"load-module", "module-null-sink", "sink_name=" + sink, "rate=48000", "channels=2"}) &&
           pactl({"set-default-sink", sink});
  }

 private:
  pid_t spawn(const std::vector<std::string>& argv, bool quiet) const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("PULSE_", 0) == 0 || entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("HOME=", 0) == 0 ||
          entry.rfind("DBUS_", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("XDG_RUNTIME_DIR=" + dir_ + "/runtime");
    env.push_back("PULSE_RUNTIME_PATH=" + dir_ + "/runtime");
    env.push_back("PULSE_STATE_PATH=" + dir_ + "/home");
    env.push_back("HOME=" + dir_ + "/home");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
  bool available_ = false;
  std::string reason_;
};

}  // namespace corvane::testing
