#pragma once

// Test support: Openbox, a real EWMH window manager, on a private X display
// for one test: it manages the test's windows, publishes the client list,
// the stacking order and the active window, and honours pager requests
// (activate, close, un-minimise). It runs with a configuration directory of
// its own (nothing of the machine's own setup is read) and without a session
// manager. Header-only so that every test folder can include it as
// "support/private_openbox.hpp".
//
// available() is false when openbox is not installed or did not come up; the
// test then skips itself with reason().
//
// Openbox 3.6 can fall asleep with requests still queued: when its X
// library has already read a client's MapRequest off the socket while
// handling something else, its main loop waits on the socket and hears
// nothing more until another event comes. On a busy machine that happens
// often enough that a new window is never managed. A waker thread therefore
// touches a property of the root window every 100 ms, which Openbox hears
// and which makes it handle what it has queued, as real desktops' steady
// trickle of events does.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::testing {

class PrivateOpenbox {
 public:
  // Starts Openbox on `displayName` and waits until it manages the screen
  // (it has set _NET_SUPPORTING_WM_CHECK on the root window) or has exited.
  explicit PrivateOpenbox(const std::string& displayName) {
    if (::access("/usr/bin/openbox", X_OK) != 0) {
      reason_ = "install openbox";
      return;
    }
    char pattern[] = "/tmp/corvane-openbox-XXXXXX";
    if (!::mkdtemp(pattern)) {
      reason_ = "cannot create a temporary directory";
      return;
    }
    dir_ = pattern;
    std::vector<std::string> env = {"DISPLAY=" + displayName, "HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/config",
                                    "XDG_CACHE_HOME=" + dir_ + "/cache", "PATH=/usr/bin:/bin"};
    std::vector<std::string> argv = {"/usr/bin/openbox", "--sm-disable"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = 0;
      reason_ = "openbox could not be started";
      return;
    }
    if (!waitUntilManaging(displayName)) {
      reason_ = "openbox did not come up on " + displayName;
      return;
    }
    waker_ = std::thread([this, displayName] { wake(displayName); });
  }

  ~PrivateOpenbox() {
    if (waker_.joinable()) {
      {
        std::lock_guard lock(wakeMutex_);
        stopWaking_ = true;
      }
      wakeChanged_.notify_all();
      waker_.join();
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  PrivateOpenbox(const PrivateOpenbox&) = delete;
  PrivateOpenbox& operator=(const PrivateOpenbox&) = delete;

  bool available() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }

 private:
  bool waitUntilManaging(const std::string& displayName) {
    xcb_connection_t* c = xcb_connect(displayName.c_str(), nullptr);
    if (!c || xcb_connection_has_error(c)) {
      if (c) xcb_disconnect(c);
      return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char* name = "_NET_SUPPORTING_WM_CHECK";
    auto* atomReply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = atomReply ? atomReply->atom : 0;
    std::free(atomReply);
    bool managing = false;
    // Ends when the manager is up or has died; the cap only guards against
    // one that hangs while starting.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!managing && std::chrono::steady_clock::now() < giveUp) {
      auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
      managing = reply && xcb_get_property_value_length(reply) == 4;
      std::free(reply);
      if (managing) break;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    xcb_disconnect(c);
    return managing;
  }

  void wake(const std::string& displayName) {
    xcb_connection_t* c = xcb_connect(displayName.c_str(), nullptr);
    if (!c || xcb_connection_has_error(c)) {
      if (c) xcb_disconnect(c);
      return;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char* name = "_CORVANE_TEST_WAKE";
    auto* atomReply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = atomReply ? atomReply->atom : 0;
    std::free(atomReply);
    std::unique_lock lock(wakeMutex_);
    for (std::uint32_t tick = 0; atom != 0 && !stopWaking_; ++tick) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom, XCB_ATOM_CARDINAL, 32, 1, &tick);
      xcb_flush(c);
      wakeChanged_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopWaking_; });
    }
    xcb_disconnect(c);
  }

  pid_t pid_ = 0;
  std::thread waker_;
  std::mutex wakeMutex_;
  std::condition_variable wakeChanged_;
  bool stopWaking_ = false;
  std::string dir_;
  std::string reason_;
};

}  // namespace corvane::testing
