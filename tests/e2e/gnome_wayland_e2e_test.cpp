// The helper on a private headless GNOME Wayland session (its own session
// bus, PipeWire, WirePlumber and Mutter), chosen without being told, with
// corvane-phone as the phone and a GTK client painting the monitor in one
// colour and logging what it receives: a recording decodes and shows the
// client's colour; the pointer sent to the middle reaches the middle; a
// click, typed text and the clipboard arrive.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "helper_process.hpp"
#include "protocol/json_codec.hpp"
#include "support/private_gnome_session.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HelperProcess;
using testing::PrivateGnomeSession;
namespace client = protocol::client;
namespace server = protocol::server;

constexpr std::uint32_t kColour = 0xd04020;

std::string runCommand(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

class GnomeWaylandE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access(testing::helperExecutable().c_str(), X_OK) != 0 ||
        ::access(testing::phoneExecutable().c_str(), X_OK) != 0) {
      reason_ = "build corvane-helper and corvane-phone first";
      return;
    }
    const std::string clientPath = std::string(CORVANE_BINARY_DIR) + "/tests/wayland_test_client";
    if (::access(clientPath.c_str(), X_OK) != 0) {
      reason_ = "the Wayland test client was not built (install libgtk-3-dev)";
      return;
    }
    session_ = new PrivateGnomeSession(PrivateGnomeSession::Options{{"1280x720"}});
    if (!session_->available()) {
      reason_ = session_->reason();
      return;
    }
    log_ = session_->runtimeDir() + "/client.log";
    char colour[8];
    std::snprintf(colour, sizeof colour, "%06x", kColour);
    session_->start({clientPath, colour, log_});
    // The helper finds the session by itself: no --desktop.
    helper_ = new HelperProcess(std::string(), session_->environment());
    if (auto url = helper_->waitForPairingURL()) url_ = *url;
  }
  static void TearDownTestSuite() {
    delete helper_;
    helper_ = nullptr;
    delete session_;
    session_ = nullptr;
  }

  void SetUp() override {
    if (!helper_) GTEST_SKIP() << "no headless GNOME session: " << reason_;
    ASSERT_FALSE(url_.empty()) << "the helper printed no pairing URL";
  }

  static std::vector<std::string> logLines() {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Waits for a client log line matching `pattern`; gives up after two
  // seconds in which the client logged nothing new.
  static bool clientLogged(const std::string& pattern) {
    const std::regex re(pattern);
    std::size_t seen = 0;
    auto progress = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - progress < 2s) {
      const auto lines = logLines();
      for (const auto& line : lines)
        if (std::regex_search(line, re)) return true;
      if (lines.size() != seen) {
        seen = lines.size();
        progress = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static inline PrivateGnomeSession* session_ = nullptr;
  static inline HelperProcess* helper_ = nullptr;
  static inline std::string url_;
  static inline std::string log_;
  static inline std::string reason_;
};

TEST_F(GnomeWaylandE2ETest, TheHelperChoseGnomeOnWayland) {
  bool said = false;
  for (const auto& line : helper_->lines()) said = said || line == "Desktop: GNOME on Wayland";
  EXPECT_TRUE(said);
}

TEST_F(GnomeWaylandE2ETest, ARecordingShowsTheClientsColour) {
  char pattern[] = "/tmp/corvane-wayland-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string out = std::string(pattern) + "/stream";
  auto phone = testing::startPhone(
      url_, {"record", "--codec", "h264", "--max-width", "640", "--fps", "30", "--seconds", "2", "--out", out});
  std::string summary;
  while (auto line = phone->readLine(30s)) summary = *line;
  EXPECT_EQ(phone->wait(10s), 0) << phone->drainStderr();
  SCOPED_TRACE(summary);
  EXPECT_EQ(runCommand("ffmpeg -v error -i '" + out + "' -f null - 2>&1"), "") << "decoder errors";
  // The last frame, 1 x 1: the whole picture's mean colour.
  const std::string pixel = runCommand("ffmpeg -v error -sseof -0.5 -i '" + out +
                                       "' -vf scale=1:1:flags=area -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  ASSERT_EQ(pixel.size(), 3u);
  EXPECT_NEAR(static_cast<std::uint8_t>(pixel[0]), (kColour >> 16) & 0xff, 12);
  EXPECT_NEAR(static_cast<std::uint8_t>(pixel[1]), (kColour >> 8) & 0xff, 12);
  EXPECT_NEAR(static_cast<std::uint8_t>(pixel[2]), kColour & 0xff, 12);
  std::error_code ignored;
  fs::remove_all(pattern, ignored);
}

TEST_F(GnomeWaylandE2ETest, PointerClicksTextAndClipboardArrive) {
  auto phone = testing::startPhone(url_, {"session", "--name", "Wayland E2E", "--linger", "1"});
  auto send = [&](const protocol::ClientMessage& message) {
    auto line = protocol::encodeClientMessage(message);
    ASSERT_TRUE(line);
    ASSERT_TRUE(phone->writeAll(*line + "\n"));
  };
  // A headless compositor has no pointer until the helper's session adds
  // one, and the client takes it up a moment later: nudge until it hears.
  for (int i = 0; i < 100 && !clientLogged("^motion"); ++i) send(client::PointerTo{0.1 + 0.001 * (i % 2), 0.1});
  send(client::PointerTo{0.5, 0.5});
  EXPECT_TRUE(clientLogged("^motion 6(39|40)\\.[0-9] 3(59|60)\\.[0-9]$"));
  send(client::Click{protocol::MouseButton::left, 1});
  EXPECT_TRUE(clientLogged("^button press 1 6(39|40)\\.[0-9] 3(59|60)\\.[0-9]$"));
  EXPECT_TRUE(clientLogged("^button release 1 "));

  send(client::Text{"Hi!"});
  EXPECT_TRUE(clientLogged("^key press 72 48$"));
  EXPECT_TRUE(clientLogged("^key press 105 69$"));
  EXPECT_TRUE(clientLogged("^key press 33 21$"));

  const std::string text = "Clip \xE2\x9C\x93 board";
  send(client::SetClipboard{text});
  std::optional<std::string> pasted;
  for (int i = 0; i < 50 && pasted != text; ++i) {
    pasted = session_->run({"/usr/bin/wl-paste", "--no-newline"});
    if (pasted != text) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(pasted, text);
  phone->closeStdin();
  phone->wait(10s);
}

}  // namespace
}  // namespace corvane
