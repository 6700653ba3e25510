// The helper on a private headless GNOME Wayland session (its own session
// bus, PipeWire, WirePlumber and Mutter), chosen without being told, with
// corvane-phone as the phone and a GTK client painting the monitor in one
// colour and logging what it receives: a recording decodes and shows the
// client's colour; the pointer sent to the middle reaches the middle; a
// click, typed text and the clipboard arrive; a still screen is refined on
// its schedule. On a second session with two monitors of unequal size the
// phone hears of both, and the pointer carries the active display and a
// running stream across their shared edge.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "helper_process.hpp"
#include "protocol/json_codec.hpp"
#include "support/private_gnome_session.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::field;
using testing::runCommand;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HelperProcess;
using testing::PrivateGnomeSession;
namespace client = protocol::client;
namespace server = protocol::server;

constexpr std::uint32_t kColour = 0xd04020;

// The video frames corvane-phone logged so far (one JSON line each).
std::vector<std::string> loggedFrames(const std::string& log) {
  std::vector<std::string> frames;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"arrivalMs\"") != std::string::npos) frames.push_back(line);
  }
  return frames;
}

// Polls `done` until it holds. Progress (a count that grows) keeps the wait
// going; it gives up after 30 s without progress, or once `limit` is passed.
bool waitWhileProgressing(const std::function<std::size_t()>& progress, const std::function<bool()>& done,
                          std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  std::size_t seen = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  for (;;) {
    if (done()) return true;
    const std::size_t now = progress();
    if (now > limit) return false;
    if (now > seen) {
      seen = now;
      lastProgress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastProgress > 30s) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// A JPEG file as RGB pixels, or only its size from the header (`pixels`
// false: a file still being written is then readable already).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;

  // The colour at (x, y), as fractions of the picture, as 0xRRGGBB.
  std::uint32_t at(double x, double y) const {
    const std::size_t i =
        (static_cast<std::size_t>(y * height) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x * width)) *
        3;
    return (static_cast<std::uint32_t>(rgb[i]) << 16) | (static_cast<std::uint32_t>(rgb[i + 1]) << 8) | rgb[i + 2];
  }
  // The brightest pixel (the first of equals) and its brightness (R + G + B).
  std::pair<std::pair<int, int>, int> brightest() const {
    std::pair<int, int> where{-1, -1};
    int best = -1;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
      const int brightness = rgb[i] + rgb[i + 1] + rgb[i + 2];
      if (brightness > best) {
        best = brightness;
        const auto pixel = static_cast<int>(i / 3);
        where = {pixel % width, pixel / width};
      }
    }
    return {where, best};
  }
};

std::optional<Picture> readJpeg(const fs::path& path, bool pixels) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return std::nullopt;
  tjhandle handle = tjInitDecompress();
  if (!handle) return std::nullopt;
  Picture picture;
  int subsampling = 0, colourspace = 0;
  const auto size = static_cast<unsigned long>(bytes.size());
  bool ok = tjDecompressHeader3(handle, bytes.data(), size, &picture.width, &picture.height, &subsampling,
                                &colourspace) == 0;
  if (ok && pixels) {
    picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
    ok = tjDecompress2(handle, bytes.data(), size, picture.rgb.data(), picture.width, 0, picture.height, TJPF_RGB, 0) ==
         0;
  }
  tjDestroy(handle);
  if (!ok) return std::nullopt;
  return picture;
}

bool near(std::uint32_t got, std::uint32_t want) {
  for (int shift : {16, 8, 0}) {
    const int a = static_cast<int>((got >> shift) & 0xff), b = static_cast<int>((want >> shift) & 0xff);
    if (std::abs(a - b) > 12) return false;
  }
  return true;
}

// A private GNOME session with the test client painting its main monitor in
// kColour and the helper running on it, shared by the tests of a suite.
// `reason` says why it is not there when it could not start.
struct WaylandDesktop {
  WaylandDesktop(std::vector<std::string> monitors, std::vector<std::string> helperArguments) {
    if (::access(testing::helperExecutable().c_str(), X_OK) != 0 ||
        ::access(testing::phoneExecutable().c_str(), X_OK) != 0) {
      reason = "build corvane-helper and corvane-phone first";
      return;
    }
    const std::string clientPath = std::string(CORVANE_BINARY_DIR) + "/tests/wayland_test_client";
    if (::access(clientPath.c_str(), X_OK) != 0) {
      reason = "the Wayland test client was not built (install libgtk-3-dev)";
      return;
    }
    session = std::make_unique<PrivateGnomeSession>(PrivateGnomeSession::Options{std::move(monitors)});
    if (!session->available()) {
      reason = session->reason();
      return;
    }
    log = session->runtimeDir() + "/client.log";
    char colour[8];
    std::snprintf(colour, sizeof colour, "%06x", kColour);
    const pid_t client = session->start({clientPath, colour, log});
    // Until it has painted, or has given up.
    int status = 0;
    while (client > 0 && clientReady.empty() && ::waitpid(client, &status, WNOHANG) == 0) {
      for (const auto& line : logLines())
        if (line.rfind("ready ", 0) == 0) clientReady = line;
      std::this_thread::sleep_for(50ms);
    }
    helper = std::make_unique<HelperProcess>(std::string(), session->environment(), std::move(helperArguments));
    if (auto pairing = helper->waitForPairingURL()) url = *pairing;
  }
  ~WaylandDesktop() {
    // The helper goes before the session it runs on.
    helper.reset();
    session.reset();
  }

  bool running() const { return helper != nullptr; }

  std::vector<std::string> logLines() const {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::unique_ptr<PrivateGnomeSession> session;
  std::unique_ptr<HelperProcess> helper;
  std::string url;
  std::string log;
  std::string clientReady;
  std::string reason;
};

class GnomeWaylandE2ETest : public ::testing::Test {
 protected:
  // The helper finds the session by itself: no --desktop.
  static void SetUpTestSuite() { desktop_ = new WaylandDesktop({"1280x720"}, {}); }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  void SetUp() override {
    if (!desktop_->running()) GTEST_SKIP() << "no headless GNOME session: " << desktop_->reason;
    ASSERT_FALSE(desktop_->url.empty()) << "the helper printed no pairing URL";
  }

  // Waits for a client log line matching `pattern`; gives up after fifteen
  // seconds in which the client logged nothing new (a compositor rendering
  // in software on a busy machine can take seconds to pass an event on).
  static bool clientLogged(const std::string& pattern) {
    const std::regex re(pattern);
    std::size_t seen = 0;
    auto progress = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - progress < 15s) {
      const auto lines = desktop_->logLines();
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

  static inline WaylandDesktop* desktop_ = nullptr;
};

TEST_F(GnomeWaylandE2ETest, TheHelperChoseGnomeOnWayland) {
  bool said = false;
  for (const auto& line : desktop_->helper->lines()) said = said || line == "Desktop: GNOME on Wayland";
  EXPECT_TRUE(said);
}

TEST_F(GnomeWaylandE2ETest, ARecordingShowsTheClientsColour) {
  char pattern[] = "/tmp/corvane-wayland-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string out = std::string(pattern) + "/stream";
  auto phone = testing::startPhone(desktop_->url, {"record", "--codec", "h264", "--max-width", "640", "--fps", "30",
                                                   "--seconds", "2", "--out", out});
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
  auto phone = testing::startPhone(desktop_->url, {"session", "--name", "Wayland E2E", "--linger", "1"});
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
    pasted = desktop_->session->run({"/usr/bin/wl-paste", "--no-newline"});
    if (pasted != text) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(pasted, text);
  phone->closeStdin();
  phone->wait(10s);
}

TEST_F(GnomeWaylandE2ETest, DisplaySleepTurnsTheCompositorsOutputsOff) {
  const std::vector<std::string> powerSaveMode = {
      "/usr/bin/gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig", "--object-path",
      "/org/gnome/Mutter/DisplayConfig", "--method", "org.freedesktop.DBus.Properties.Get",
      "org.gnome.Mutter.DisplayConfig", "PowerSaveMode"};
  ASSERT_EQ(desktop_->session->run(powerSaveMode).value_or(""), "(<0>,)\n");
  auto phone = testing::startPhone(desktop_->url, {"session", "--linger", "1"});
  auto line = protocol::encodeClientMessage(client::System{protocol::SystemAction::displaySleep});
  ASSERT_TRUE(line);
  ASSERT_TRUE(phone->writeAll(*line + "\n"));
  phone->closeStdin();
  EXPECT_EQ(phone->wait(10s), 0) << phone->drainStderr();
  // The helper runs the command once it has read the message; a slow
  // machine may take a while.
  std::string mode;
  for (int i = 0; i < 300 && mode != "(<3>,)\n"; ++i) {
    mode = desktop_->session->run(powerSaveMode).value_or("");
    if (mode != "(<3>,)\n") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(mode, "(<3>,)\n");
  // Back on, for the tests after this one.
  desktop_->session->run({"/usr/bin/gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig",
                          "--object-path", "/org/gnome/Mutter/DisplayConfig", "--method",
                          "org.freedesktop.DBus.Properties.Set", "org.gnome.Mutter.DisplayConfig", "PowerSaveMode",
                          "<int32 0>"});
}

TEST_F(GnomeWaylandE2ETest, AStillScreenIsRefinedInOrder) {
  char pattern[] = "/tmp/corvane-wayland-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string log = std::string(pattern) + "/frames.jsonl";
  auto phone = testing::startPhone(desktop_->url, {"record", "--codec", "h264", "--max-width", "640", "--seconds",
                                                   "600", "--frame-log", log, "--out",
                                                   std::string(pattern) + "/still.h264"});
  // The compositor may deliver a few frames while the stream settles; the
  // screen is still once the last of them is followed by three re-encodes of
  // it, each stamped 15 ms after the one before.
  std::size_t refined = 0;
  auto refinedAt = [&] {
    std::vector<double> timestamps;
    for (const std::string& line : loggedFrames(log)) timestamps.push_back(field(line, "ptsMs"));
    for (std::size_t i = 0; i + 3 < timestamps.size(); ++i) {
      if (timestamps[i + 1] == timestamps[i] + 15 && timestamps[i + 2] == timestamps[i] + 30 &&
          timestamps[i + 3] == timestamps[i] + 45) {
        refined = i;
        return true;
      }
    }
    return false;
  };
  // A screen that never goes still would keep frames coming: a few hundred
  // of them end the wait as well.
  const bool still = waitWhileProgressing([&] { return loggedFrames(log).size(); }, refinedAt, 300);
  phone->signal(SIGINT);
  std::string summary;
  while (auto line = phone->readLine(30s)) summary = *line;
  EXPECT_EQ(phone->wait(10s), 0) << phone->drainStderr();
  SCOPED_TRACE(summary);
  const auto frames = loggedFrames(log);
  std::string all;
  for (const auto& line : frames) all += line + "\n";
  ASSERT_TRUE(still) << "no frame was refined three times:\n" << all;
  EXPECT_EQ(field(summary, "malformedPackets"), 0);
  // The refinements arrive in order. When they come is left to the
  // schedule's own test on virtual time: a busy machine may delay any frame.
  for (std::size_t at = refined + 1; at <= refined + 3; ++at) {
    EXPECT_GT(field(frames[at], "arrivalMs"), field(frames[at - 1], "arrivalMs")) << "refinement " << at - refined;
  }
  EXPECT_EQ(runCommand("ffmpeg -v error -i '" + std::string(pattern) + "/still.h264' -f null - 2>&1"), "")
      << "decoder errors";
  std::error_code ignored;
  fs::remove_all(pattern, ignored);
}

// --- Two monitors of unequal size ----------------------------------------------------

class GnomeWaylandTwoMonitorsE2ETest : public ::testing::Test {
 protected:
  // Told which desktop this time, as a user who sets it would.
  static void SetUpTestSuite() {
    desktop_ = new WaylandDesktop({"1280x720", "800x600"}, {"--desktop", "gnome-wayland"});
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  void SetUp() override {
    if (!desktop_->running()) GTEST_SKIP() << "no headless GNOME session: " << desktop_->reason;
    ASSERT_FALSE(desktop_->url.empty()) << "the helper printed no pairing URL";
    std::string pattern = (fs::temp_directory_path() / "corvane-wayland-dual-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // Where the compositor placed its logical monitors: x of the primary one
  // and of the other, from DisplayConfig's current state.
  static std::optional<std::pair<int, int>> monitorLefts() {
    const std::string state = desktop_->session
                                  ->run({"/usr/bin/gdbus", "call", "--session", "--dest",
                                         "org.gnome.Mutter.DisplayConfig", "--object-path",
                                         "/org/gnome/Mutter/DisplayConfig", "--method",
                                         "org.gnome.Mutter.DisplayConfig.GetCurrentState"})
                                  .value_or("");
    // A logical monitor: (x, y, scale, transform, primary, [(connector, ...
    const std::regex logical("\\((-?[0-9]+), (-?[0-9]+), [0-9.]+, (uint32 )?[0-9]+, (true|false), \\[\\('");
    std::optional<int> primary, other;
    for (auto it = std::sregex_iterator(state.begin(), state.end(), logical); it != std::sregex_iterator(); ++it) {
      ((*it)[4] == "true" ? primary : other) = std::stoi((*it)[1]);
    }
    if (!primary || !other) return std::nullopt;
    return std::pair{*primary, *other};
  }

  static inline WaylandDesktop* desktop_ = nullptr;
  fs::path dir_;
};

TEST_F(GnomeWaylandTwoMonitorsE2ETest, BothAreListedAndThePointerCarriesTheStreamAcrossTheEdge) {
  const auto lefts = monitorLefts();
  ASSERT_TRUE(lefts) << "the compositor did not report two logical monitors";
  ASSERT_EQ(desktop_->clientReady, "ready 1280 720") << "the client did not open full screen on the main monitor";
  // A JPEG stream of the active (main) display, recorded frame by frame.
  auto recorder = testing::startPhone(desktop_->url, {"record", "--codec", "jpeg", "--max-width", "1920", "--fps", "10",
                                             "--seconds", "600", "--out", dir_ / "frames"});
  auto frames = [this] {
    std::vector<fs::path> files;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir_ / "frames", ignored)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  };
  auto frameCount = [&] { return frames().size(); };
  ASSERT_TRUE(waitWhileProgressing(frameCount, [&] { return !frames().empty(); })) << "the stream did not start";

  auto control = testing::startPhone(desktop_->url, {"session", "--name", "Dual", "--linger", "1"});
  std::vector<server::Displays> lists;
  // Reads the phone's messages until `done` holds for the last display list.
  auto readListsUntil = [&](const std::function<bool(const server::Displays&)>& done) {
    while (lists.empty() || !done(lists.back())) {
      auto line = control->readLine(30s);
      if (!line) return false;
      if (auto message = protocol::decodeServerMessage(*line)) {
        if (auto* displays = std::get_if<server::Displays>(&*message)) lists.push_back(*displays);
      }
    }
    return true;
  };
  // The welcome's list names both monitors in points, the main one active.
  ASSERT_TRUE(readListsUntil([](const server::Displays&) { return true; })) << control->drainStderr();
  const auto all = lists.front().displays;
  ASSERT_EQ(all.size(), 2u);
  const auto main = std::find_if(all.begin(), all.end(), [](const auto& d) { return d.width == 1280; });
  const auto other = std::find_if(all.begin(), all.end(), [](const auto& d) { return d.width == 800; });
  ASSERT_TRUE(main != all.end() && other != all.end());
  EXPECT_EQ(main->height, 720);
  EXPECT_EQ(other->height, 600);
  EXPECT_NE(main->id, other->id);
  EXPECT_TRUE(main->isMain);
  EXPECT_FALSE(other->isMain);
  EXPECT_EQ(lists.front().activeID, main->id);

  // From the middle of the main monitor across the shared edge, 400 points
  // into the other one, whichever side the compositor put it on.
  auto send = [&](const protocol::ClientMessage& message) {
    auto line = protocol::encodeClientMessage(message);
    ASSERT_TRUE(line);
    ASSERT_TRUE(control->writeAll(*line + "\n"));
  };
  send(client::PointerTo{0.5, 0.5});
  send(client::PointerMove{lefts->second > lefts->first ? 1040.0 : -1040.0, 0});
  EXPECT_TRUE(readListsUntil([&](const server::Displays& d) { return d.activeID == other->id; }))
      << "the other monitor was not adopted: " << control->drainStderr();
  // The cursor report that comes with it is within the other monitor: 400
  // points in from the shared edge, at the height of the main one's middle.
  std::optional<server::Cursor> cursor;
  while (!cursor) {
    auto line = control->readLine(30s);
    if (!line) break;
    if (auto message = protocol::decodeServerMessage(*line))
      if (auto* c = std::get_if<server::Cursor>(&*message)) cursor = *c;
  }
  control->closeStdin();
  control->wait(10s);
  ASSERT_TRUE(cursor) << "no cursor report after the switch";
  EXPECT_NEAR(cursor->x, 400.0 / 800, 0.01);
  EXPECT_NEAR(cursor->y, 360.0 / 600, 0.01);

  // The stream went on, now showing the other monitor at its own size.
  EXPECT_TRUE(waitWhileProgressing(frameCount, [&] {
    const auto files = frames();
    const auto frame = files.empty() ? std::nullopt : readJpeg(files.back(), false);
    return frame && frame->width == 800;
  })) << "no frame of the other monitor";
  recorder->signal(SIGINT);
  std::string summary;
  while (auto line = recorder->readLine(30s)) summary = *line;
  EXPECT_EQ(recorder->wait(10s), 0) << recorder->drainStderr();
  SCOPED_TRACE(summary);
  const auto files = frames();
  ASSERT_GE(files.size(), 2u);
  // (The recording has ended, so the newest file is whole.) The first shows
  // the client on the main monitor, the last the other monitor without it.
  const auto first = readJpeg(files.front(), true);
  const auto last = readJpeg(files.back(), true);
  ASSERT_TRUE(first && last);
  EXPECT_EQ(first->width, 1280);
  EXPECT_EQ(first->height, 720);
  EXPECT_TRUE(near(first->at(0.5, 0.25), kColour)) << std::hex << first->at(0.5, 0.25);
  EXPECT_EQ(last->width, 800);
  EXPECT_EQ(last->height, 600);
  EXPECT_FALSE(near(last->at(0.5, 0.25), kColour)) << std::hex << last->at(0.5, 0.25);
  // The compositor has its pointer where the helper put it: the white of the
  // arrow, drawn from the stream's cursor, is the brightest thing on the
  // grey desktop, just right of and below (400, 360).
  const auto [at, brightness] = last->brightest();
  EXPECT_GT(brightness, 600);
  EXPECT_TRUE(at.first >= 394 && at.first < 430 && at.second >= 354 && at.second < 390)
      << "the brightest pixel is at " << at.first << ", " << at.second;
}

}  // namespace
}  // namespace corvane
