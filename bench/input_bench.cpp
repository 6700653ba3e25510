// Pointer input through the whole host on a private Xvfb: a pointerMove frame
// handed to the channel by the connection, decoded on the channel queue,
// dispatched by the session on the main queue, turned into an XTest request
// by the injector and the X11 event poster, flushed to the X server.
//
// BM_PointerMoveToXTestFlush: latency from the frame's arrival at the channel
//   to the XTest request's flush (p50 and p99 as counters, microseconds).
// BM_CursorReportRateUnderFlood: pointerMove frames at 500 Hz for two seconds;
//   the counter is the cursor replies per second that left the session.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "host/client_session.hpp"
#include "host/remote_server.hpp"
#include "platform/fake/fake_connection.hpp"
#include "platform/fake/fake_keychain.hpp"
#include "platform/fake/fake_listener.hpp"
#include "platform/fake/fake_settings_store.hpp"
#include "platform/linux/asio/asio_runtime.hpp"
#include "platform/linux/x11/virtual_display.hpp"
#include "platform/linux/x11/x11_display_layout.hpp"
#include "platform/linux/x11/x11_event_poster.hpp"
#include "protocol/json_codec.hpp"
#include "transport/message_channel.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// Passes every event to the X11 poster (which flushes before returning) and
// notes when the flush of a mouse event was done.
class TimedPoster final : public platform::EventPoster {
 public:
  explicit TimedPoster(std::shared_ptr<platform::EventPoster> inner) : inner_(std::move(inner)) {}

  void postMouse(const platform::MouseEvent& event) override {
    inner_->postMouse(event);
    std::lock_guard lock(mutex_);
    lastFlush_ = Clock::now();
    ++mouseEvents_;
    changed_.notify_all();
  }
  void postScroll(const platform::ScrollEvent& event) override { inner_->postScroll(event); }
  void postKey(const platform::KeyEvent& event) override { inner_->postKey(event); }
  void postMediaKey(const platform::MediaKeyEvent& event) override { inner_->postMediaKey(event); }

  // Waits for the mouse event after `seen` and returns when it was flushed.
  std::optional<Clock::time_point> waitForEvent(std::uint64_t seen) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return mouseEvents_ > seen; })) return std::nullopt;
    return lastFlush_;
  }
  std::uint64_t mouseEvents() {
    std::lock_guard lock(mutex_);
    return mouseEvents_;
  }

 private:
  std::shared_ptr<platform::EventPoster> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point lastFlush_;
  std::uint64_t mouseEvents_ = 0;
};

// The helper's host on a private X display with one control session on a
// fake connection.
struct Host {
  std::unique_ptr<platform::x11::VirtualDisplay> display;
  platform::asio::AsioRuntime runtime{2};
  std::thread mainThread;
  std::shared_ptr<TimedPoster> poster;
  std::shared_ptr<host::RemoteServer> server;
  std::shared_ptr<platform::fake::FakeConnection> connection;
  base::QueuePtr channelQueue;

  bool open(std::string* error) {
    display = platform::x11::VirtualDisplay::start({}, error);
    if (!display) return false;
    mainThread = std::thread([this] { runtime.run(); });

    platform::Environment environment;
    environment.runtime = &runtime;
    environment.network.listenerFactory = std::make_shared<platform::fake::FakeListenerFactory>();
    environment.storage.keychain = std::make_shared<platform::fake::FakeKeychain>();
    environment.storage.settings = std::make_shared<platform::fake::FakeSettingsStore>();
    auto x11 = platform::x11::X11EventPoster::open(display->name(), runtime.mainQueue(), nullptr);
    if (!x11) {
      *error = "no XTEST";
      return false;
    }
    poster = std::make_shared<TimedPoster>(x11);
    environment.input.eventPoster = poster;
    environment.input.displayLayout = platform::x11::X11DisplayLayout::open(display->name());

    channelQueue = runtime.makeQueue("pallimo.client-net");
    connection = std::make_shared<platform::fake::FakeConnection>();
    std::promise<void> started;
    runtime.mainQueue()->async([&] {
      host::HostFactories factories;
      server = std::make_shared<host::RemoteServer>(environment, std::move(factories));
      server->start();
      auto channel = std::make_shared<transport::HostMessageChannel>(connection, channelQueue);
      server->registerSession(host::ClientSession::create(channel, server, runtime));
      started.set_value();
    });
    started.get_future().wait();
    connection->reportReady();
    feed(protocol::client::Hello{protocol::ChannelRole::control, "Bench", 4});
    // The welcome and initial state went out once the hello was handled.
    for (int i = 0; i < 500 && sentFrames() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return sentFrames() >= 5;
  }

  ~Host() {
    if (!mainThread.joinable()) return;
    std::promise<void> stopped;
    runtime.mainQueue()->async([&] {
      server.reset();
      stopped.set_value();
    });
    stopped.get_future().wait();
    runtime.stop();
    mainThread.join();
  }

  static base::Bytes frameOf(const protocol::ClientMessage& message) {
    const std::string json = *protocol::encodeClientMessage(message);
    base::Bytes frame(5 + json.size());
    frame[0] = 1;
    base::putU32(frame.data() + 1, static_cast<std::uint32_t>(json.size()));
    std::copy(json.begin(), json.end(), frame.begin() + 5);
    return frame;
  }

  // Hands a frame to the channel, on the channel's queue as the network
  // would; `arrived` receives the moment it did.
  void feed(const protocol::ClientMessage& message, std::atomic<std::int64_t>* arrived = nullptr) {
    channelQueue->async([this, frame = frameOf(message), arrived] {
      if (arrived) arrived->store(Clock::now().time_since_epoch().count());
      connection->feed(frame);
    });
  }

  std::size_t sentFrames() {
    std::promise<std::size_t> count;
    channelQueue->async([&] { count.set_value(connection->sentFrames().size()); });
    return count.get_future().get();
  }

  std::size_t cursorRepliesSince(std::size_t first) {
    std::promise<std::size_t> count;
    channelQueue->async([&] {
      std::size_t n = 0;
      const auto& frames = connection->sentFrames();
      for (std::size_t i = first; i < frames.size(); ++i)
        if (frames[i].text().find("\"cursor\"") != std::string_view::npos) ++n;
      count.set_value(n);
    });
    return count.get_future().get();
  }
};

Host* sharedHost(benchmark::State& state) {
  static std::string error;
  static Host* host = [] {
    auto* h = new Host;
    if (!h->open(&error)) {
      delete h;
      return static_cast<Host*>(nullptr);
    }
    return h;
  }();
  if (!host) state.SkipWithError(("no host on Xvfb: " + error).c_str());
  return host;
}

void BM_PointerMoveToXTestFlush(benchmark::State& state) {
  Host* host = sharedHost(state);
  if (!host) return;
  std::vector<double> samples;
  std::atomic<std::int64_t> arrived{0};
  double direction = 1;
  for (auto _ : state) {
    const std::uint64_t seen = host->poster->mouseEvents();
    host->feed(protocol::client::PointerMove{direction, 0}, &arrived);
    direction = -direction;
    auto flushed = host->poster->waitForEvent(seen);
    if (!flushed) {
      state.SkipWithError("the move never reached the poster");
      return;
    }
    const auto start = Clock::time_point(Clock::duration(arrived.load()));
    const double seconds = std::chrono::duration<double>(*flushed - start).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
  }
  std::sort(samples.begin(), samples.end());
  auto percentile = [&](double p) { return samples[static_cast<std::size_t>(p * double(samples.size() - 1))]; };
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p99_us"] = percentile(0.99);
  state.counters["max_us"] = samples.back();
}
BENCHMARK(BM_PointerMoveToXTestFlush)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_CursorReportRateUnderFlood(benchmark::State& state) {
  Host* host = sharedHost(state);
  if (!host) return;
  constexpr double kSeconds = 2.0;
  constexpr auto kInterval = std::chrono::microseconds(2000);  // 500 Hz
  for (auto _ : state) {
    const std::size_t first = host->sentFrames();
    const auto start = Clock::now();
    auto next = start;
    double direction = 1;
    int sent = 0;
    while (Clock::now() - start < std::chrono::duration<double>(kSeconds)) {
      host->feed(protocol::client::PointerMove{direction, 0});
      direction = -direction;
      ++sent;
      next += kInterval;
      std::this_thread::sleep_until(next);
    }
    // Let the last moves through.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["moves_per_s"] = sent / kSeconds;
    state.counters["cursor_per_s"] = static_cast<double>(host->cursorRepliesSince(first)) / elapsed;
  }
}
BENCHMARK(BM_CursorReportRateUnderFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane
