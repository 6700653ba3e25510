// File transfer over the local channel on loopback: a 1 GiB file downloaded
// and uploaded through the real TLS-PSK listener and channels, the
// FileTransferService on the confined home folder, and the reference phone's
// FileClient with its pacing. Reports MiB/s and how far the process's
// resident memory rose above where it stood before the transfer (one chunk
// per transfer in flight on each side, plus the windows). The size limits
// are raised for the run, since 1 GiB is above both of them. Compare with
// bench/file_transfer_bench.sh, which runs this and openssl s_server/s_client
// moving the same file with the same cipher.
//
// Build with -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON (no sanitizers).
// CORVANE_BENCH_BYTES overrides the size (default 1 GiB); CORVANE_BENCH_DIR
// where the files go (default the temporary directory).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "file_client.hpp"
#include "files/file_transfer_service.hpp"
#include "platform/linux/asio/asio_runtime.hpp"
#include "platform/linux/storage/confined_home_file_system.hpp"
#include "platform/linux/net/tls_listener.hpp"
#include "transport/local_channel_parameters.hpp"
#include "transport/message_channel.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
// Both ends take this one code: the helper's listener parameters and the phone's link options. If
// they differed, the two sides would not share a key.
constexpr const char* kCode = "BENCH234";

// Read afresh on each call, so the variable must not change during a run: the fixture sizes the
// file with it and report divides it by the time. Text that is not a number gives 0.
std::int64_t benchBytes() {
  if (const char* text = std::getenv("CORVANE_BENCH_BYTES")) return std::atoll(text);
  return std::int64_t{1} << 30;
}

// The second number in statm counts resident pages, hence the multiplication by the page size. If
// the file cannot be read, the result is 0.
std::int64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

// Samples the resident size while it lives; `peak` is the highest seen.
class MemoryWatch {
 public:
  // The baseline is taken before the sampling thread starts, so the peak can never be below it.
  // Samples are 20 ms apart, so a shorter spike can go unseen.
  MemoryWatch() : baseline(residentBytes()), peak(baseline), thread_([this] {
      while (!stop_.load()) {
        // Only this thread writes the peak after construction, so the separate load and store lose
        // no update. It is atomic because report reads it while sampling still runs.
        peak = std::max<std::int64_t>(peak, residentBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }) {}
  // The thread uses members of this object, so it is joined before they go. The wait lasts about
  // one sleep at most.
  ~MemoryWatch() {
    stop_ = true;
    thread_.join();
  }
  const std::int64_t baseline;
  std::atomic<std::int64_t> peak;

 private:
  std::atomic<bool> stop_{false};
  // Declared last because members are initialised in this order: stop_ must exist before the
  // thread reads it.
  std::thread thread_;
};

// A one-way latch: once raised it stays raised, so a wait that begins after the raise returns at
// once.
class Signal {
 public:
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    // Notifying under the lock matters because the waiter often owns the Signal on its stack. It
    // cannot leave wait and destroy the object until the lock is released.
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// The helper's side: a listener whose channels are served by a file
// transfer service each, with the messages dispatched as a session does.
class Helper {
 public:
  Helper(platform::asio::AsioRuntime& runtime, std::shared_ptr<platform::HomeFileSystem> files)
      : runtime_(runtime), files_(std::move(files)), factory_(runtime, {10.0, false}) {
    auto parameters = transport::localChannelParameters(kCode);
    // Port 0 lets the system choose a free port. The real number arrives with the ready state, and
    // the constructor waits for it, so callers can use the port straight away.
    parameters.port = 0;
    listener_ = std::get<platform::ListenerPtr>(factory_.makeListener(parameters));
    Signal ready;
    listener_->setStateHandler([this, &ready](const platform::ListenerState& state) {
      if (state.kind == platform::ListenerState::Kind::ready) {
        port = state.port;
        ready.raise();
      }
    });
    // Both handlers are set before start, so neither the ready state nor a first connection can
    // come too early.
    listener_->setNewConnectionHandler([this](platform::ConnectionPtr connection) { accept(std::move(connection)); });
    listener_->start(runtime.makeQueue("bench-listener"));
    ready.wait();
  }
  ~Helper() {
    listener_->cancel();
    // accept adds to the list under the same lock.
    std::lock_guard lock(mutex_);
    for (auto& channel : channels_) channel->close();
  }

  std::uint16_t port = 0;

 private:
  void accept(platform::ConnectionPtr connection) {
    auto channel = std::make_shared<transport::HostMessageChannel>(connection, runtime_.makeQueue("pallimo.client-net"));
    // The channel's handlers own the service, and the service's callbacks lead back to the
    // channel. A strong pointer in those callbacks would close a ring that keeps both alive.
    std::weak_ptr<transport::HostMessageChannel> weak = channel;
    // 4 GiB each, four times the default file. Raise these before setting CORVANE_BENCH_BYTES
    // higher.
    const files::SizeLimits limits{std::int64_t{4} << 30, std::int64_t{4} << 30};
    auto service = files::FileTransferService::create(
        runtime_, files_, nullptr,
        [weak](protocol::ServerMessage message) {
          if (auto c = weak.lock()) c->send(std::move(message));
        },
        [weak](std::uint8_t kind, base::SharedBuffer payload, files::FileTransferService::PacketCompletion done) {
          if (auto c = weak.lock()) {
            c->sendPacket(kind, std::move(payload), std::move(done));
          } else if (done) {
            // With the channel gone the packet cannot be sent, but its completion is still
            // answered, with false, so the service is not left waiting for it.
            done(false);
          }
        },
        limits);
    namespace client = protocol::client;
    // The captured service pointer is what keeps the service alive after accept returns. Messages
    // of other kinds are ignored.
    channel->onMessage = [weak, service](protocol::ClientMessage message) {
      if (std::holds_alternative<client::Hello>(message)) {
        if (auto c = weak.lock()) c->send(protocol::server::Welcome{});
      } else if (auto* list = std::get_if<client::ListFiles>(&message)) {
        service->list(list->path);
      } else if (auto* request = std::get_if<client::RequestFile>(&message)) {
        service->requestFile(request->path, request->transferID, false);
      } else if (auto* start = std::get_if<client::StartFileUpload>(&message)) {
        service->startUpload(start->transferID, start->fileName, start->totalBytes, false);
      } else if (auto* finish = std::get_if<client::FinishFileUpload>(&message)) {
        service->finishUpload(finish->transferID);
      } else if (auto* ack = std::get_if<client::FileChunkAck>(&message)) {
        service->acknowledgeDownload(ack->transferID, ack->receivedBytes);
      }
    };
    channel->onPacket = [service](std::uint8_t kind, base::SharedBuffer payload) {
      service->handlePacket(kind, std::move(payload));
    };
    channel->onClose = [service](std::optional<transport::TransportError>) { service->cancelAll(); };
    {
      std::lock_guard lock(mutex_);
      // The service's callbacks hold the channel only weakly, so this list keeps it until the
      // helper is destroyed. Closed channels stay in it too.
      channels_.push_back(channel);
    }
    // Started last, when the handlers are in place and the destructor can find the channel.
    channel->start();
  }

  platform::asio::AsioRuntime& runtime_;
  std::shared_ptr<platform::HomeFileSystem> files_;
  platform::net::TlsListenerFactory factory_;
  platform::ListenerPtr listener_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<transport::HostMessageChannel>> channels_;
};

struct Fixture {
  Fixture() {
    const char* dir = std::getenv("CORVANE_BENCH_DIR");
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string.
    std::string pattern = (fs::path(dir ? dir : fs::temp_directory_path().c_str()) / "corvane-files-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    home = root / "home";
    fs::create_directories(home / "Downloads");
    source = root / "source.bin";
    std::ofstream out(source, std::ios::binary);
    // The fixed seed gives the same bytes in every run.
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::int64_t written = 0; written < benchBytes(); written += static_cast<std::int64_t>(block.size() * 8)) {
      for (auto& word : block) word = random();
      // A block is 131072 words of 8 bytes, 1 MiB, and the last one is cut to fit: 1500000 bytes
      // are written as 1048576 and then 451424.
      const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(block.size() * 8), benchBytes() - written);
      out.write(reinterpret_cast<const char*>(block.data()), n);
    }
    out.close();
    // A second name for the same data, which avoids writing the file twice. Hard links need one
    // file system, and both names lie under root.
    fs::create_hard_link(source, home / "big.bin");
  }
  ~Fixture() { fs::remove_all(root); }

  // Compares 1 MiB at a time. Differing lengths show up as differing read counts, and a file that
  // cannot be opened never reaches end of file, so the result is false.
  static bool sameContents(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> bx(1 << 20), by(1 << 20);
    while (x && y) {
      x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
      y.read(by.data(), static_cast<std::streamsize>(by.size()));
      if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
    }
    return x.eof() && y.eof();
  }

  fs::path root, home, source;
};

// One phone transfer to the end; true when the helper reported success.
bool runTransfer(platform::asio::AsioRuntime& runtime, std::uint16_t port, std::shared_ptr<phone::FileClient> client) {
  phone::LinkOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.code = kCode;
  auto link = std::make_shared<phone::PhoneLink>(runtime, runtime.makeQueue("bench-phone"), options);
  client->showProgress = false;
  client->attach(link);
  Signal closed;
  link->onMessage = [client](protocol::ServerMessage message) { client->onMessage(message); };
  link->onPacket = [client](std::uint8_t kind, base::SharedBuffer payload) { client->onPacket(kind, payload); };
  link->onClose = [&closed](std::optional<transport::TransportError>) { closed.raise(); };
  link->start();
  closed.wait();
  // The handlers hold the client and a reference to the local Signal, so they are cleared before
  // this function returns.
  link->onMessage = nullptr;
  link->onPacket = nullptr;
  link->onClose = nullptr;
  client->detach();
  return client->isDone() && client->exitCode() == 0;
}

// 1 GiB in 2 seconds gives 512 MiB/s. The same seconds are handed to the library, which does not
// time the loop itself here.
void report(benchmark::State& state, const MemoryWatch& memory, double seconds) {
  const auto bytes = static_cast<double>(benchBytes());
  state.counters["MiB_per_s"] = bytes / seconds / (1 << 20);
  state.counters["rss_rise_MiB"] = static_cast<double>(memory.peak.load() - memory.baseline) / (1 << 20);
  state.SetIterationTime(seconds);
}

void BM_Download(benchmark::State& state) {
  Fixture fixture;
  platform::asio::AsioRuntime runtime(2);
  // Declared after the runtime and the fixture, so it is destroyed first, while the runtime it
  // uses and the folder it serves still exist.
  Helper helper(runtime, platform::storage::ConfinedHomeFileSystem::open(fixture.home.string()));
  for (auto _ : state) {
    auto client = std::make_shared<phone::FileClient>(phone::FileClient::Mode::get);
    client->remotePath = (fixture.home / "big.bin").string();
    client->localPath = (fixture.root / "downloaded.bin").string();
    // Done before the clock and the memory baseline, so preparing the client counts towards
    // neither.
    if (!client->prepare()) return state.SkipWithError("cannot write the download");
    MemoryWatch memory;
    // The link is created inside runTransfer, so the time includes connecting and the TLS
    // handshake.
    const auto start = std::chrono::steady_clock::now();
    const bool ok = runTransfer(runtime, helper.port, client);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) return state.SkipWithError("download failed");
    report(state, memory, seconds);
  }
  // Checked after the timed part, so reading both files back does not lower the speed.
  if (!Fixture::sameContents(fixture.source, fixture.root / "downloaded.bin")) state.SkipWithError("bytes differ");
}
BENCHMARK(BM_Download)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Upload(benchmark::State& state) {
  Fixture fixture;
  platform::asio::AsioRuntime runtime(2);
  Helper helper(runtime, platform::storage::ConfinedHomeFileSystem::open(fixture.home.string()));
  for (auto _ : state) {
    auto client = std::make_shared<phone::FileClient>(phone::FileClient::Mode::put);
    client->localPath = fixture.source.string();
    // Only a name is given, and the check below expects the file in the Downloads folder that the
    // fixture made.
    client->uploadName = "uploaded.bin";
    if (!client->prepare()) return state.SkipWithError("cannot read the source");
    MemoryWatch memory;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = runTransfer(runtime, helper.port, client);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) return state.SkipWithError("upload failed");
    report(state, memory, seconds);
  }
  if (!Fixture::sameContents(fixture.source, fixture.home / "Downloads" / "uploaded.bin")) {
    state.SkipWithError("bytes differ");
  }
}
BENCHMARK(BM_Upload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane
