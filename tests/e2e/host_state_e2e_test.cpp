// The helper's model of the machine as a user meets it: a snapshot asked
// through corvane-phone session decodes to the asked size and shows the
// screen; on two monitors of unequal size the pointer carries the active
// display (and a running stream) across the shared edge and is kept out of
// the gap below the smaller monitor; a relaunch comes back on the same
// pairing.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include "helper_process.hpp"
#include "protocol/json_codec.hpp"
#include "support/x_test_display.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// Whether some program holds the TCP `port` (binding it on every address is
// refused).
bool portIsHeld(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int no = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  const bool held = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
  ::close(fd);
  return held;
}
using testing::HelperProcess;
using testing::XTestDisplay;
namespace fs = std::filesystem;
namespace server = protocol::server;

bool haveExecutables() {
  return ::access(testing::helperExecutable().c_str(), X_OK) == 0 &&
         ::access(testing::phoneExecutable().c_str(), X_OK) == 0;
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// A decoded JPEG, RGB.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;

  // (x, y) as fractions of the picture.
  Rgb at(double x, double y) const {
    const int px = std::min(width - 1, static_cast<int>(x * width));
    const int py = std::min(height - 1, static_cast<int>(y * height));
    const std::size_t i = (static_cast<std::size_t>(py) * width + px) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

std::optional<Picture> decodeJpeg(const std::vector<std::uint8_t>& bytes) {
  tjhandle handle = tjInitDecompress();
  if (!handle) return std::nullopt;
  Picture picture;
  int subsampling = 0, colourspace = 0;
  auto* data = const_cast<unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  bool ok = tjDecompressHeader3(handle, data, size, &picture.width, &picture.height, &subsampling, &colourspace) == 0;
  if (ok) {
    picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
    ok = tjDecompress2(handle, data, size, picture.rgb.data(), picture.width, 0, picture.height, TJPF_RGB, 0) == 0;
  }
  tjDestroy(handle);
  if (!ok) return std::nullopt;
  return picture;
}

std::optional<Picture> decodeJpegFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return decodeJpeg(bytes);
}

void expectColour(Rgb got, std::uint32_t want, const std::string& what) {
  EXPECT_NEAR(got.r, static_cast<int>((want >> 16) & 0xff), 12) << what;
  EXPECT_NEAR(got.g, static_cast<int>((want >> 8) & 0xff), 12) << what;
  EXPECT_NEAR(got.b, static_cast<int>(want & 0xff), 12) << what;
}

// Reads the phone's stdout until it ends; every decodable message.
std::vector<protocol::ServerMessage> readMessages(ChildProcess& phone) {
  std::vector<protocol::ServerMessage> messages;
  while (auto line = phone.readLine(20s)) {
    if (auto message = protocol::decodeServerMessage(*line)) messages.push_back(std::move(*message));
  }
  EXPECT_EQ(phone.wait(10s), 0) << phone.drainStderr();
  return messages;
}

template <class Case>
std::vector<Case> only(const std::vector<protocol::ServerMessage>& messages) {
  std::vector<Case> out;
  for (const auto& m : messages) {
    if (const auto* c = std::get_if<Case>(&m)) out.push_back(*c);
  }
  return out;
}

// --- Snapshots and relaunch on one screen (Xvfb) -------------------------------------

class SnapshotE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveExecutables()) GTEST_SKIP() << "build corvane-helper and corvane-phone first";
    std::string error;
    display = XTestDisplay::xvfb(1280, 720, &error);
    if (!display) GTEST_SKIP() << "no Xvfb: " << error;
    helper = std::make_unique<HelperProcess>(std::string(), std::vector<std::string>{"DISPLAY=" + display->name()});
    const auto pairing = helper->waitForPairingURL();
    ASSERT_TRUE(pairing) << "the helper printed no pairing URL";
    url = *pairing;
  }

  std::unique_ptr<XTestDisplay> display;
  std::unique_ptr<HelperProcess> helper;
  std::string url;
};

TEST_F(SnapshotE2ETest, SnapshotDecodesToTheAskedSizeAndShowsTheScreen) {
  const std::uint32_t left = 0xd04020;
  const std::uint32_t right = 0x2060e0;
  display->fill(0, 0, 640, 720, left);
  display->fill(640, 0, 640, 720, right);

  auto phone = testing::startPhone(url, {"session", "--linger", "3"});
  // 1280 x 720 asked at 800 wide; a phone asking for 320 still gets 640.
  ASSERT_TRUE(phone->writeAll("{\"requestSnapshot\":{\"maxWidth\":800}}\n{\"requestSnapshot\":{\"maxWidth\":320}}\n"));
  phone->closeStdin();
  const auto snapshots = only<server::Snapshot>(readMessages(*phone));
  ASSERT_EQ(snapshots.size(), 2u);

  struct Expected {
    int width;
    int height;
  };
  const Expected sizes[] = {{800, 450}, {640, 360}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto picture = decodeJpeg(snapshots[i].jpeg);
    ASSERT_TRUE(picture) << "snapshot " << i << " is no JPEG";
    EXPECT_EQ(picture->width, sizes[i].width);
    EXPECT_EQ(picture->height, sizes[i].height);
    expectColour(picture->at(0.25, 0.5), left, "left half");
    expectColour(picture->at(0.75, 0.5), right, "right half");
  }
}

TEST_F(SnapshotE2ETest, RelaunchComesBackWithTheSamePairing) {
  helper->relaunch();
  ASSERT_TRUE(helper->waitForLine("Relaunching"));
  const auto again = helper->waitForPairingURL();
  ASSERT_TRUE(again) << "no pairing URL after the relaunch";
  // Same pairing; the port is the default one again unless another program
  // holds it.
  const auto codeOf = [](const std::string& text) { return text.substr(text.find("code=")).substr(0, 13); };
  EXPECT_EQ(codeOf(*again), codeOf(url));
  // Tests running beside this one start helpers too, and one of them may
  // take the port in the moment between the old process closing it and the
  // new one binding.
  if (url.find("port=51515") != std::string::npos && again->find("port=51515") == std::string::npos) {
    EXPECT_TRUE(portIsHeld(51515)) << "the relaunched helper left the default port while it was free: " << *again;
  }

  auto phone = testing::startPhone(*again, {"session", "--linger", "1"});
  ASSERT_TRUE(phone->writeAll("{\"ping\":{}}\n"));
  phone->closeStdin();
  EXPECT_EQ(only<server::Pong>(readMessages(*phone)).size(), 1u);
  EXPECT_EQ(helper->stop(), 0);
}

// --- Two monitors of unequal size (X.Org dummy driver) ----------------------------------

class DualMonitorE2ETest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kLeftColour = 0x30a050;
  static constexpr std::uint32_t kRightColour = 0xc03070;

  void SetUp() override {
    if (!haveExecutables()) GTEST_SKIP() << "build corvane-helper and corvane-phone first";
    std::string error;
    display = XTestDisplay::dummyXorg(&error);
    if (!display) GTEST_SKIP() << "the X.Org dummy server cannot run here: " << error;
    // 1920 x 1080 at (0, 0), and 1280 x 960 to its right, top edges aligned:
    // below the right monitor lies a 1280 x 120 gap that belongs to no screen.
    ASSERT_EQ(display->run("xrandr --output DUMMY0 --mode 1920x1080 --pos 0x0 --primary"), 0);
    ASSERT_EQ(display->run("xrandr --addmode DUMMY1 1280x960"), 0);
    ASSERT_EQ(display->run("xrandr --output DUMMY1 --mode 1280x960 --pos 1920x0"), 0);
    display->fill(0, 0, 1920, 1080, kLeftColour);
    display->fill(1920, 0, 1280, 960, kRightColour);
    display->warpPointer(1800, 500);

    helper = std::make_unique<HelperProcess>(std::string(), std::vector<std::string>{"DISPLAY=" + display->name()});
    const auto pairing = helper->waitForPairingURL();
    ASSERT_TRUE(pairing) << "the helper printed no pairing URL";
    url = *pairing;
    std::string pattern = (fs::temp_directory_path() / "corvane-dual-e2e-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }

  // Where the X server has the pointer.
  std::pair<int, int> pointer() {
    xcb_connection_t* c = display->connection().raw();
    auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, display->connection().root()), nullptr);
    if (!reply) return {-1, -1};
    const std::pair<int, int> at{reply->root_x, reply->root_y};
    std::free(reply);
    return at;
  }

  // The pointer once it has left `from`: a busy machine takes longer to carry
  // a move out, so this waits for the change rather than for a fixed time.
  std::pair<int, int> pointerAfterLeaving(std::pair<int, int> from) {
    auto at = pointer();
    for (int i = 0; i < 1500 && at == from; ++i) {
      std::this_thread::sleep_for(20ms);
      at = pointer();
    }
    return at;
  }

  std::unique_ptr<XTestDisplay> display;
  std::unique_ptr<HelperProcess> helper;
  std::string url;
  fs::path dir;
};

TEST_F(DualMonitorE2ETest, PointerCarriesTheActiveDisplayAndTheStreamAcrossTheEdge) {
  // A JPEG stream of the active (main) display, recorded frame by frame.
  auto recorder = testing::startPhone(
      url, {"record", "--codec", "jpeg", "--max-width", "1920", "--fps", "10", "--seconds", "600", "--out", dir / "frames"});
  // The frames written so far, oldest first.
  auto frames = [this] {
    std::vector<fs::path> files;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir / "frames", ignored)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  };
  // Waits until `done` holds for the frames; new frames keep the wait going.
  auto waitForFrames = [&frames](const std::function<bool(const std::vector<fs::path>&)>& done) {
    std::size_t seen = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;) {
      const auto files = frames();
      if (done(files)) return true;
      if (files.size() > seen) {
        seen = files.size();
        lastProgress = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastProgress > 30s) {
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
  };
  ASSERT_TRUE(waitForFrames([](const auto& files) { return !files.empty(); })) << "the stream did not start";

  auto control = testing::startPhone(url, {"session", "--name", "Dual", "--linger", "2"});
  // Across the shared edge at x = 1920, well into the right monitor.
  ASSERT_TRUE(control->writeAll("{\"pointerMove\":{\"dx\":800,\"dy\":0}}\n"));
  const auto crossed = pointerAfterLeaving({1800, 500});
  // Cursor replies come at most every 16 ms: the next move waits past that,
  // so that it is answered too.
  std::this_thread::sleep_for(100ms);
  // Straight down into the gap below the right monitor.
  ASSERT_TRUE(control->writeAll("{\"pointerMove\":{\"dx\":0,\"dy\":600}}\n"));
  const auto clamped = pointerAfterLeaving(crossed);
  control->closeStdin();
  const auto messages = readMessages(*control);

  EXPECT_EQ(crossed, (std::pair<int, int>{2600, 500}));
  // Kept on the nearest display: the right monitor's bottom row.
  EXPECT_EQ(clamped, (std::pair<int, int>{2600, 959}));

  // The welcome's list names both monitors; the right one became active.
  const auto lists = only<server::Displays>(messages);
  ASSERT_GE(lists.size(), 2u);
  const auto& all = lists.front().displays;
  ASSERT_EQ(all.size(), 2u);
  const auto right = std::find_if(all.begin(), all.end(), [](const auto& d) { return d.width == 1280; });
  const auto left = std::find_if(all.begin(), all.end(), [](const auto& d) { return d.width == 1920; });
  ASSERT_TRUE(right != all.end() && left != all.end());
  EXPECT_EQ(right->height, 960);
  EXPECT_TRUE(left->isMain);
  EXPECT_EQ(lists.front().activeID, left->id);
  EXPECT_EQ(lists.back().activeID, right->id);
  EXPECT_EQ(lists.size(), 2u) << "the move into the gap must not change the active display";

  // The last cursor report is the bottom of the right monitor.
  const auto cursors = only<server::Cursor>(messages);
  ASSERT_FALSE(cursors.empty());
  EXPECT_NEAR(cursors.back().x, 680.0 / 1280, 0.01);
  EXPECT_NEAR(cursors.back().y, 1.0, 0.01);

  // The stream went on, now showing the right monitor at its own size. The
  // newest file may still be being written, so the one before it is read.
  EXPECT_TRUE(waitForFrames([](const auto& files) {
    if (files.size() < 2) return false;
    const auto frame = decodeJpegFile(files[files.size() - 2]);
    return frame && frame->width == 1280;
  })) << "no frame of the right monitor";
  recorder->signal(SIGINT);
  std::string summary;
  while (auto line = recorder->readLine(30s)) summary = *line;
  EXPECT_EQ(recorder->wait(10s), 0) << recorder->drainStderr();
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir / "frames")) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 2u) << summary;
  const auto first = decodeJpegFile(files.front());
  const auto last = decodeJpegFile(files.back());
  // (The recording has ended, so the newest file is whole.)
  ASSERT_TRUE(first && last) << summary;
  EXPECT_EQ(first->width, 1920);
  EXPECT_EQ(first->height, 1080);
  expectColour(first->at(0.5, 0.25), kLeftColour, "first frame");
  EXPECT_EQ(last->width, 1280);
  EXPECT_EQ(last->height, 960);
  expectColour(last->at(0.5, 0.25), kRightColour, "last frame");
}

TEST_F(DualMonitorE2ETest, SelectedMonitorThatIsUnpluggedHandsOverToTheMainOne) {
  auto control = testing::startPhone(url, {"session", "--name", "Dual", "--linger", "1"});
  // The welcome's list, to learn the ids.
  std::optional<server::Displays> initial;
  while (!initial) {
    auto line = control->readLine(20s);
    ASSERT_TRUE(line) << control->drainStderr();
    if (auto message = protocol::decodeServerMessage(*line)) {
      if (auto* displays = std::get_if<server::Displays>(&*message)) initial = *displays;
    }
  }
  ASSERT_EQ(initial->displays.size(), 2u);
  const auto& all = initial->displays;
  const auto right = std::find_if(all.begin(), all.end(), [](const auto& d) { return d.width == 1280; });
  const auto left = std::find_if(all.begin(), all.end(), [](const auto& d) { return d.width == 1920; });
  ASSERT_TRUE(right != all.end() && left != all.end());
  const std::uint32_t rightID = right->id;
  const std::uint32_t leftID = left->id;

  ASSERT_TRUE(control->writeAll("{\"selectDisplay\":{\"_0\":" + std::to_string(rightID) + "}}\n"));
  // The phone's choice puts the pointer in the middle of that monitor.
  EXPECT_EQ(pointerAfterLeaving({1800, 500}), (std::pair<int, int>{1920 + 640, 480}));

  // The right monitor goes away while the helper runs; the lists the phone
  // hears are read until the one without it arrives.
  std::vector<server::Displays> lists;
  auto readListsUntil = [&](auto done) {
    while (lists.empty() || !done(lists.back())) {
      auto line = control->readLine(30s);
      if (!line) return false;
      if (auto message = protocol::decodeServerMessage(*line)) {
        if (auto* displays = std::get_if<server::Displays>(&*message)) lists.push_back(*displays);
      }
    }
    return true;
  };
  ASSERT_TRUE(readListsUntil([&](const server::Displays& d) { return d.activeID == rightID; }))
      << control->drainStderr();
  ASSERT_EQ(display->run("xrandr --output DUMMY1 --off"), 0);
  ASSERT_TRUE(readListsUntil([](const server::Displays& d) { return d.displays.size() == 1; }))
      << control->drainStderr();
  control->closeStdin();

  ASSERT_GE(lists.size(), 2u);
  EXPECT_EQ(lists.front().activeID, rightID);  // the answer to selectDisplay
  EXPECT_EQ(lists.back().activeID, leftID);
  ASSERT_EQ(lists.back().displays.size(), 1u);
  EXPECT_EQ(lists.back().displays[0].id, leftID);
}

}  // namespace
}  // namespace corvane
