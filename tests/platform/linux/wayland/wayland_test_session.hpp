#pragma once

// The shared part of the GNOME Wayland back-end tests: one private headless
// session (see support/private_gnome_session.hpp) with the test client
// painting the whole monitor in kClientColour and logging the input it gets,
// and the Mutter objects the back end builds on. Started once per test suite
// and stopped after it; tests skip themselves when it cannot run here.

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/wayland/mutter_bus.hpp"
#include "platform/linux/wayland/mutter_display_config.hpp"
#include "platform/linux/wayland/mutter_remote_desktop.hpp"
#include "support/private_gnome_session.hpp"

namespace corvane::testing {

inline constexpr std::uint32_t kClientColour = 0x2080c0;

class WaylandTestSession {
 public:
  explicit WaylandTestSession(PrivateGnomeSession::Options options = {}) : session_(options) {
    if (!session_.available()) {
      reason_ = session_.reason();
      return;
    }
    const std::string client = std::string(CORVANE_BINARY_DIR) + "/tests/wayland_test_client";
    if (::access(client.c_str(), X_OK) != 0) {
      reason_ = "the test client was not built (install libgtk-3-dev)";
      return;
    }
    log_ = session_.runtimeDir() + "/client.log";
    char colour[8];
    std::snprintf(colour, sizeof colour, "%06x", kClientColour);
    session_.start({client, colour, log_}, session_.runtimeDir() + "/client.err");
    if (!waitForLog([](const std::string& line) { return line.rfind("ready ", 0) == 0; })) {
      reason_ = "the test client did not show its window";
      return;
    }
    std::string error;
    bus_ = platform::wayland::MutterBus::connect(&error);
    if (bus_) displays_ = platform::wayland::MutterDisplayConfig::create(bus_, &error);
    if (!displays_) {
      reason_ = "cannot reach the session's compositor: " + error;
      return;
    }
    available_ = true;
  }

  bool available() const { return available_; }
  const std::string& reason() const { return reason_; }
  PrivateGnomeSession& session() { return session_; }
  const std::shared_ptr<platform::wayland::MutterBus>& bus() const { return bus_; }
  const std::shared_ptr<platform::wayland::MutterDisplayConfig>& displays() const { return displays_; }

  std::vector<std::string> logLines() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waits until a line of the client's log satisfies `match`. Gives up once
  // the log has not grown for fifteen seconds: a compositor rendering in
  // software on a busy machine can take seconds to pass an event on, and a
  // wait that only fails costs nothing when the event does arrive.
  // A headless compositor has no pointer or keyboard until a remote-desktop
  // session adds its virtual ones, and events sent before the client has
  // taken them up are lost (so is a clipboard client's focus): this moves,
  // clicks and taps Shift until the client has heard the pointer and the
  // keyboard. False when it never does.
  bool warmUpInput(platform::wayland::MutterRemoteDesktop& remote) const {
    auto heard = [&](const char* prefix) {
      for (const auto& line : logLines()) {
        if (line.rfind(prefix, 0) == 0) return true;
      }
      return false;
    };
    constexpr std::uint32_t kShiftL = 0xffe1;
    for (int i = 0; i < 200 && !(heard("motion") && heard("key")); ++i) {
      remote.motionAbsolute({10.0 + i % 2, 10});
      if (i % 10 == 5) {
        remote.button(platform::wayland::kButtonLeft, true);
        remote.button(platform::wayland::kButtonLeft, false);
        remote.keysym(kShiftL, true);
        remote.keysym(kShiftL, false);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return heard("motion") && heard("key");
  }

  bool waitForLog(const std::function<bool(const std::string&)>& match, std::size_t from = 0) const {
    std::size_t seen = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - lastProgress < std::chrono::seconds(seen == 0 ? 20 : 15)) {
      const auto lines = logLines();
      for (std::size_t i = from; i < lines.size(); ++i) {
        if (match(lines[i])) return true;
      }
      if (lines.size() != seen) {
        seen = lines.size();
        lastProgress = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  PrivateGnomeSession session_;
  std::string log_;
  std::shared_ptr<platform::wayland::MutterBus> bus_;
  std::shared_ptr<platform::wayland::MutterDisplayConfig> displays_;
  bool available_ = false;
  std::string reason_;
};

}  // namespace corvane::testing
