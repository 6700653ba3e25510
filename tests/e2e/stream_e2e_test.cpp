// Screen streaming as a user sees it: a private X display, the real helper on
// it, and corvane-phone record writing what arrives. The recordings must
// decode with ffprobe/ffmpeg at the encoded size and show what is on screen;
// a viewport yields region frames; a still screen is refined on its
// schedule; a phone that stops reading does not make the helper grow.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper_process.hpp"
#include "support/x_test_display.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HelperProcess;
using testing::XTestDisplay;
namespace fs = std::filesystem;
using testing::field;
using testing::runCommand;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 720;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// Decoded frames of a recording (or a JPEG file), scaled to 64 x 36 so that
// colours of large areas can be compared cheaply.
class DecodedFrames {
 public:
  static constexpr int kWidth = 64;
  static constexpr int kHeight = 36;

  explicit DecodedFrames(const std::string& path) {
    data_ = runCommand("ffmpeg -v error -i '" + path + "' -vf scale=" + std::to_string(kWidth) + ":" +
                       std::to_string(kHeight) + ":flags=area -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  }
  int count() const { return static_cast<int>(data_.size() / kFrameBytes); }
  // (x, y) as fractions of the picture.
  Rgb at(int frame, double x, double y) const {
    const int px = static_cast<int>(x * kWidth), py = static_cast<int>(y * kHeight);
    const std::size_t at = static_cast<std::size_t>(frame) * kFrameBytes + (static_cast<std::size_t>(py) * kWidth + px) * 3;
    return {static_cast<std::uint8_t>(data_[at]), static_cast<std::uint8_t>(data_[at + 1]),
            static_cast<std::uint8_t>(data_[at + 2])};
  }

 private:
  static constexpr std::size_t kFrameBytes = static_cast<std::size_t>(kWidth) * kHeight * 3;
  std::string data_;
};

void expectColour(Rgb got, std::uint32_t want, const std::string& what) {
  EXPECT_NEAR(got.r, static_cast<int>((want >> 16) & 0xff), 12) << what;
  EXPECT_NEAR(got.g, static_cast<int>((want >> 8) & 0xff), 12) << what;
  EXPECT_NEAR(got.b, static_cast<int>(want & 0xff), 12) << what;
}

// The video frames logged so far (one JSON line each).
std::vector<std::string> loggedFrames(const std::string& log) {
  std::vector<std::string> frames;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"arrivalMs\"") != std::string::npos) frames.push_back(line);
  }
  return frames;
}

// Waits until the frame log holds `count` frames (whose line holds
// `containing`, when given). Frames arriving keep the
// wait going; it gives up only after 30 s without a new one.
bool waitForFrames(const std::string& log, std::size_t count, const std::string& containing = {}) {
  std::size_t seen = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  while (true) {
    const auto frames = loggedFrames(log);
    const std::size_t total = frames.size();
    const auto now = static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [&](const std::string& line) {
      return line.find(containing) != std::string::npos;
    }));
    if (now >= count) return true;
    if (total > seen) {
      seen = total;
      lastProgress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastProgress > 30s) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// The helper process (a child of this one); 0 when none runs.
pid_t helperPid() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(corvane-helper)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) return static_cast<pid_t>(std::stol(pid));
  }
  return 0;
}

// The resident memory of a process, in KiB (-1 when it is gone).
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string s; std::getline(status, s);) {
    if (s.rfind("VmRSS:", 0) == 0) return std::stol(s.substr(6));
  }
  return -1;
}

// The processor time a process has used, in clock ticks (-1 when it is gone).
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string skipped;
  for (int i = 0; i < 11; ++i) rest >> skipped;  // state ... cmajflt
  long user = 0, system = 0;
  rest >> user >> system;
  return rest ? user + system : -1;
}

// Bytes the kernel holds on the TCP connections of `pid`: what arrived and
// it has not read, plus what the other ends (on this machine) still have to
// send to it.
long bytesQueuedTowards(pid_t pid) {
  std::set<std::string> inodes;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fds, error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  struct Row {
    std::string local, remote, inode;
    long tx = 0, rx = 0;
  };
  std::vector<Row> rows;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      Row row;
      std::string slot, state, queues, timer, retransmits, uid, timeout;
      fields >> slot >> row.local >> row.remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> row.inode;
      const auto colon = queues.find(':');
      if (!fields || colon == std::string::npos) continue;
      // An IPv4 peer of a dual-stack socket appears as ::ffff:a.b.c.d.
      for (std::string* address : {&row.local, &row.remote}) {
        if (address->rfind("0000000000000000FFFF0000", 0) == 0) address->erase(0, 24);
      }
      row.tx = std::stol(queues.substr(0, colon), nullptr, 16);
      row.rx = std::stol(queues.substr(colon + 1), nullptr, 16);
      rows.push_back(std::move(row));
    }
  }
  long total = 0;
  for (const auto& mine : rows) {
    if (!inodes.contains(mine.inode)) continue;
    total += mine.rx;
    for (const auto& peer : rows) {
      if (peer.local == mine.remote && peer.remote == mine.local) total += peer.tx;
    }
  }
  return total;
}

// Keeps the screen busy with rectangles of changing colours, from a thread
// with its own connection.
class Painter {
 public:
  explicit Painter(const std::string& display) {
    thread_ = std::thread([this, display] {
      auto connection = platform::x11::XcbConnection::open(display);
      if (!connection) return;
      xcb_connection_t* c = connection->raw();
      const xcb_gcontext_t gc = xcb_generate_id(c);
      std::uint32_t value = 0;
      xcb_create_gc(c, gc, connection->root(), XCB_GC_FOREGROUND, &value);
      std::uint32_t seed = 1;
      while (running_) {
        for (int i = 0; i < 40; ++i) {
          seed = seed * 1664525u + 1013904223u;
          value = seed >> 8;
          xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &value);
          seed = seed * 1664525u + 1013904223u;
          const xcb_rectangle_t r{static_cast<std::int16_t>((seed >> 8) % kScreenWidth),
                                  static_cast<std::int16_t>((seed >> 20) % kScreenHeight), 96, 64};
          xcb_poly_fill_rectangle(c, connection->root(), gc, 1, &r);
        }
        xcb_flush(c);
        std::this_thread::sleep_for(15ms);
      }
    });
  }
  ~Painter() {
    running_ = false;
    thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

class StreamE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access(testing::helperExecutable().c_str(), X_OK) != 0 ||
        ::access(testing::phoneExecutable().c_str(), X_OK) != 0) {
      return;
    }
    std::string error;
    display_ = XTestDisplay::xvfb(kScreenWidth, kScreenHeight, &error).release();
    if (!display_) return;
    // In sanitizer builds freed memory waits in a quarantine before reuse, so
    // resident memory would follow the allocation rate rather than what is
    // alive; without it the stalled-phone check measures the right thing.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions =
        "ASAN_OPTIONS=" + std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=0";
    helper_ = new HelperProcess(std::string(), std::vector<std::string>{"DISPLAY=" + display_->name(), asanOptions});
    if (auto url = helper_->waitForPairingURL()) url_ = *url;
  }
  static void TearDownTestSuite() {
    delete helper_;
    helper_ = nullptr;
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    if (!display_ || !helper_) GTEST_SKIP() << "build corvane-helper and corvane-phone, and install Xvfb";
    ASSERT_FALSE(url_.empty()) << "the helper printed no pairing URL";
    std::string pattern = (fs::temp_directory_path() / "corvane-stream-e2e-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  std::unique_ptr<ChildProcess> record(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "record");
    return testing::startPhone(url_, std::move(arguments));
  }

  // Waits for the recording to end; its summary line.
  static std::string summaryOf(ChildProcess& phone) {
    std::string last;
    while (auto line = phone.readLine(30s)) last = *line;
    EXPECT_EQ(phone.wait(10s), 0) << phone.drainStderr();
    return last;
  }

  static inline XTestDisplay* display_ = nullptr;
  static inline HelperProcess* helper_ = nullptr;
  static inline std::string url_;
  std::string dir_;
};

struct CodecCase {
  const char* codec;
  const char* probeName;
};

void PrintTo(const CodecCase& c, std::ostream* out) { *out << c.codec; }

class StreamCodecE2ETest : public StreamE2ETest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(StreamCodecE2ETest, ARecordingDecodesAtItsSizeAndShowsTheScreenAndItsChanges) {
  const std::uint32_t background = 0x3080c0;
  const std::uint32_t drawn = 0xf0d020;
  display_->fillScreen(background);
  const bool jpeg = std::string(GetParam().codec) == "jpeg";
  const std::string out = dir_ + (jpeg ? "/frames" : "/stream");
  const std::string log = dir_ + "/frames.jsonl";
  // The recording runs until the phone is told to stop, so a slow start does
  // not eat into what the test gets to see.
  auto phone = record({"--codec", GetParam().codec, "--max-width", "640", "--fps", "30", "--seconds", "600",
                       "--frame-log", log, "--out", out});
  ASSERT_TRUE(waitForFrames(log, 1)) << "no frame arrived";
  // Change the left half once the stream runs; the change arrives as one
  // more frame (and, from a video encoder, a refinement of it as another).
  const std::size_t before = loggedFrames(log).size();
  display_->fill(0, 0, kScreenWidth / 2, kScreenHeight, drawn);
  EXPECT_TRUE(waitForFrames(log, before + (jpeg ? 1 : 2))) << "the change was not streamed";
  phone->signal(SIGINT);
  const std::string summary = summaryOf(*phone);
  SCOPED_TRACE(summary);
  EXPECT_GE(field(summary, "frames"), 2);
  EXPECT_EQ(field(summary, "malformedPackets"), 0);
  EXPECT_EQ(field(summary, "width"), 640);
  EXPECT_EQ(field(summary, "height"), 360);

  std::string first = out, last = out;
  if (jpeg) {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(out)) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 2u);
    first = files.front();
    last = files.back();
  } else {
    EXPECT_GE(field(summary, "keyframes"), 1);
    EXPECT_GE(field(summary, "parameterSetPackets"), 1);
    EXPECT_EQ(runCommand("ffmpeg -v error -i '" + out + "' -f null - 2>&1"), "") << "decoder errors";
    const std::string probe = runCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                         "stream=codec_name,width,height -of default=noprint_wrappers=1 '" + out + "'");
    EXPECT_NE(probe.find(std::string("codec_name=") + GetParam().probeName), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=640"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=360"), std::string::npos) << probe;
  }
  const DecodedFrames firstFrames(first);
  const DecodedFrames lastFrames(last);
  ASSERT_GE(firstFrames.count(), 1);
  ASSERT_GE(lastFrames.count(), 1);
  expectColour(firstFrames.at(0, 0.25, 0.5), background, "first frame, left");
  expectColour(firstFrames.at(0, 0.75, 0.5), background, "first frame, right");
  expectColour(lastFrames.at(lastFrames.count() - 1, 0.25, 0.5), drawn, "last frame, left (drawn)");
  expectColour(lastFrames.at(lastFrames.count() - 1, 0.75, 0.5), background, "last frame, right");
}

INSTANTIATE_TEST_SUITE_P(Codecs, StreamCodecE2ETest,
                         ::testing::Values(CodecCase{"h264", "h264"}, CodecCase{"hevc", "hevc"},
                                           CodecCase{"jpeg", "mjpeg"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.codec); });

TEST_F(StreamE2ETest, AViewportStreamsRegionFramesAtLeast320Wide) {
  display_->fillScreen(0x206020);
  const std::string out = dir_ + "/viewport.h264";
  const std::string log = dir_ + "/frames.jsonl";
  auto phone = record({"--codec", "h264", "--max-width", "1280", "--viewport", "0.25,0.25,0.1,0.1", "--seconds", "600",
                       "--frame-log", log, "--out", out});
  // The viewport is asked for after the first frame; stop once a region
  // frame has arrived.
  EXPECT_TRUE(waitForFrames(log, 1, "\"region\":true"));
  phone->signal(SIGINT);
  const std::string summary = summaryOf(*phone);
  SCOPED_TRACE(summary);
  EXPECT_GE(field(summary, "framesWithRegion"), 1);
  // 0.1 of 1280 pixels is 128: widened to 320, the region's shape kept.
  EXPECT_EQ(field(summary, "width"), 320);
  EXPECT_EQ(field(summary, "height"), 180);
  EXPECT_EQ(runCommand("ffmpeg -v error -i '" + out + "' -f null - 2>&1"), "") << "decoder errors";
}

TEST_F(StreamE2ETest, AStillScreenIsRefinedThreeTimesWithItsTimestampsSteppingOn) {
  display_->fillScreen(0x808080);
  const std::string log = dir_ + "/frames.jsonl";
  auto phone = record({"--codec", "h264", "--max-width", "640", "--seconds", "600", "--frame-log", log, "--out",
                       dir_ + "/still.h264"});
  // The first frame, then the three refinements of the schedule.
  EXPECT_TRUE(waitForFrames(log, 4));
  phone->signal(SIGINT);
  const std::string summary = summaryOf(*phone);
  SCOPED_TRACE(summary);
  std::vector<double> arrivals, timestamps;
  for (const std::string& line : loggedFrames(log)) {
    arrivals.push_back(field(line, "arrivalMs"));
    timestamps.push_back(field(line, "ptsMs"));
  }
  ASSERT_GE(arrivals.size(), 4u) << summary;
  // The refinements come in order, each stamped 15 ms after the one before.
  // When they come is left to the schedule's own test on virtual time: here
  // a busy machine may delay any frame, the first included.
  for (int i = 0; i < 3; ++i) {
    const auto at = static_cast<std::size_t>(i) + 1;
    EXPECT_GT(arrivals[at], arrivals[at - 1]) << "refinement " << at;
    EXPECT_EQ(timestamps[at], timestamps[0] + 15 * (i + 1)) << "refinement " << at;
  }
}

// Waits, after a stall, until the frame log shows frames taken after it: a
// step of at least `gapMs` in the timestamps after the first `logged` frames
// (those logged before the stall), then `count` more frames. Frames arriving
// keep the wait going; it gives up after 30 s without one.
bool waitForFramesAfterAGap(const std::string& log, std::size_t logged, double gapMs, std::size_t count) {
  std::size_t seen = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  while (true) {
    const auto frames = loggedFrames(log);
    for (std::size_t i = std::max<std::size_t>(logged, 1); i < frames.size(); ++i) {
      if (field(frames[i], "ptsMs") - field(frames[i - 1], "ptsMs") < gapMs) continue;
      if (frames.size() - i >= count) return true;
      break;
    }
    if (frames.size() > seen) {
      seen = frames.size();
      lastProgress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastProgress > 30s) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(StreamE2ETest, APhoneThatStopsReadingMakesTheHelperDropFramesNotGrow) {
  using Clock = std::chrono::steady_clock;
  Painter painter(display_->name());
  // A high bitrate on busy content: were frames queued for the stalled phone,
  // the helper would gain tens of megabytes during the stall.
  const std::string log = dir_ + "/frames.jsonl";
  auto phone = record({"--codec", "h264", "--max-width", "1280", "--bitrate", "50000", "--seconds", "600",
                       "--frame-log", log, "--out", dir_ + "/stalled.h264"});
  ASSERT_TRUE(waitForFrames(log, 30)) << "the stream did not get going";
  const pid_t helper = helperPid();
  ASSERT_GT(helper, 0);
  ::kill(phone->pid(), SIGSTOP);
  const std::size_t loggedBeforeStall = loggedFrames(log).size();

  // The kernel's socket buffers take a few megabytes before the helper's
  // sends stop completing: wait until what the connection holds has stopped
  // growing for a second.
  long queued = bytesQueuedTowards(phone->pid());
  for (auto since = Clock::now(), lastGrowth = since; Clock::now() - lastGrowth < 1s;) {
    std::this_thread::sleep_for(50ms);
    if (const long now = bytesQueuedTowards(phone->pid()); now > queued) {
      queued = now;
      lastGrowth = Clock::now();
    }
    ASSERT_LT(Clock::now() - since, 120s) << "the connection kept taking bytes from a phone that reads nothing";
  }
  ASSERT_GT(queued, 0) << "no connection of the phone was found";

  // From then on every frame must be dropped. Watch the helper's memory while
  // it captures and drops for a few seconds of processor time, which a loaded
  // machine stretches but does not cut short; give up only when it does no
  // work at all.
  const long before = residentKiB(helper);
  long peak = before;
  const long workTicks = 2 * ::sysconf(_SC_CLK_TCK);
  const long firstTicks = cpuTicks(helper);
  long ticks = firstTicks;
  for (auto start = Clock::now(), lastWork = start; ticks - firstTicks < workTicks || Clock::now() - start < 3s;) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, residentKiB(helper));
    if (const long now = cpuTicks(helper); now > ticks) {
      ticks = now;
      lastWork = Clock::now();
    }
    ASSERT_LT(Clock::now() - lastWork, 30s) << "the helper stopped working while the phone was stalled";
  }
  ::kill(phone->pid(), SIGCONT);
  ASSERT_GT(before, 0);
  EXPECT_LT(peak - before, 12 * 1024) << "resident memory grew from " << before << " KiB to " << peak << " KiB";

  // The stream goes on once the phone reads again: after what the buffers
  // held come frames taken after the stall, their timestamps a stall later.
  EXPECT_TRUE(waitForFramesAfterAGap(log, loggedBeforeStall, 1000, 10)) << "no frame taken after the stall arrived";
  phone->signal(SIGINT);
  const std::string summary = summaryOf(*phone);
  SCOPED_TRACE(summary);
  EXPECT_EQ(field(summary, "malformedPackets"), 0);
}

}  // namespace
}  // namespace corvane
