// The local channel on loopback with the real TLS-PSK listener and
// connection: handshake time, ping/pong round trip (median and p99 as
// counters) and bulk throughput of kind-8 packets from the host to the phone.
// Compare the throughput with bench/transport_openssl_baseline.sh, which moves
// the same bytes through openssl s_server/s_client with the same cipher.
//
// Build with -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON (no sanitizers).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/linux/asio/asio_runtime.hpp"
#include "platform/linux/net/tls_connection.hpp"
#include "platform/linux/net/tls_listener.hpp"
#include "protocol/pairing_identity.hpp"
#include "protocol/protocol_constants.hpp"
#include "transport/local_channel_parameters.hpp"
#include "transport/message_channel.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kCode = "BENCH234";

// A count the channels' queues raise and the benchmark thread waits on.
class Signal {
 public:
  void add(std::uint64_t n = 1) {
    std::lock_guard lock(mutex_);
    value_ += n;
    changed_.notify_all();
  }
  void waitFor(std::uint64_t target) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return value_ >= target; });
  }
  std::uint64_t value() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    value_ = 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t value_ = 0;
};

// A listener whose accepted connections become host channels that answer
// ping with pong; the newest channel is kept for the throughput test.
class Host {
 public:
  explicit Host(platform::asio::AsioRuntime& runtime)
      : runtime_(runtime), factory_(runtime, platform::net::TlsListenerFactory::Options{10.0, false}) {
    auto parameters = transport::localChannelParameters(kCode);
    parameters.port = 0;
    listener_ = std::get<platform::ListenerPtr>(factory_.makeListener(parameters));
    Signal ready;
    listener_->setStateHandler([this, &ready](const platform::ListenerState& state) {
      if (state.kind == platform::ListenerState::Kind::ready) {
        port = state.port;
        ready.add();
      }
    });
    listener_->setNewConnectionHandler([this](platform::ConnectionPtr connection) {
      auto channel =
          std::make_shared<transport::HostMessageChannel>(connection, runtime_.makeQueue("pallimo.client-net"));
      std::weak_ptr<transport::HostMessageChannel> weak = channel;
      channel->onMessage = [weak](protocol::ClientMessage message) {
        if (std::holds_alternative<protocol::client::Ping>(message)) {
          if (auto self = weak.lock()) self->send(protocol::server::Pong{});
        }
      };
      channel->onReady = [this] { accepted.add(); };
      {
        std::lock_guard lock(mutex_);
        channels_.push_back(channel);
        latest_ = channel;
      }
      channel->start();
    });
    listener_->start(runtime.makeQueue("bench-listener"));
    ready.waitFor(1);
  }

  ~Host() {
    listener_->cancel();
    std::lock_guard lock(mutex_);
    for (auto& channel : channels_) channel->close();
  }

  std::shared_ptr<transport::HostMessageChannel> latest() {
    std::lock_guard lock(mutex_);
    return latest_;
  }

  std::uint16_t port = 0;
  Signal accepted;

 private:
  platform::asio::AsioRuntime& runtime_;
  platform::net::TlsListenerFactory factory_;
  platform::ListenerPtr listener_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<transport::HostMessageChannel>> channels_;
  std::shared_ptr<transport::HostMessageChannel> latest_;
};

platform::ConnectionPtr connectPhone(platform::asio::AsioRuntime& runtime, std::uint16_t port) {
  return platform::net::makeTlsClientConnection(
      runtime, {"127.0.0.1", port, protocol::localPresharedKey(kCode), std::string(protocol::kPskIdentity), 10.0});
}

void BM_TlsPskHandshake(benchmark::State& state) {
  platform::asio::AsioRuntime runtime(2);
  Host host(runtime);
  auto queue = runtime.makeQueue("bench-phone");
  std::uint64_t done = 0;
  for (auto _ : state) {
    Signal ready;
    auto connection = connectPhone(runtime, host.port);
    connection->setStateHandler([&ready](const platform::ConnectionState& s) {
      if (s.kind == platform::ConnectionState::Kind::ready) ready.add();
    });
    connection->start(queue);
    ready.waitFor(1);
    // Both ends finished: the host's channel reported ready as well.
    host.accepted.waitFor(++done);
    connection->setStateHandler({});
    connection->cancel();
  }
}
BENCHMARK(BM_TlsPskHandshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PingPongRoundTrip(benchmark::State& state) {
  platform::asio::AsioRuntime runtime(2);
  Host host(runtime);
  auto phone = std::make_shared<transport::PhoneMessageChannel>(connectPhone(runtime, host.port),
                                                                runtime.makeQueue("bench-phone"));
  Signal ready, pongs;
  phone->onReady = [&] { ready.add(); };
  phone->onMessage = [&](protocol::ServerMessage message) {
    if (std::holds_alternative<protocol::server::Pong>(message)) pongs.add();
  };
  phone->start();
  ready.waitFor(1);
  host.accepted.waitFor(1);

  std::vector<double> microseconds;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    phone->send(protocol::client::Ping{});
    pongs.waitFor(++sent);
    microseconds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(microseconds.begin(), microseconds.end());
  if (!microseconds.empty()) {
    state.counters["p50_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[std::min(microseconds.size() - 1, microseconds.size() * 99 / 100)];
  }
  phone->close();
}
BENCHMARK(BM_PingPongRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);

// Host to phone, as a download: packets of `range(0)` bytes, each a fresh
// allocation with room for the frame header (what the file service does),
// with up to 8 in flight, paced by their completions.
void BM_BulkKind8Throughput(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  const std::uint64_t total = std::uint64_t{256} << 20;
  const std::uint64_t packets = total / chunk;
  constexpr int kWindow = 8;

  platform::asio::AsioRuntime runtime(2);
  Host host(runtime);
  auto phone = std::make_shared<transport::PhoneMessageChannel>(connectPhone(runtime, host.port),
                                                                runtime.makeQueue("bench-phone"));
  Signal ready, received;
  phone->onReady = [&] { ready.add(); };
  phone->onPacket = [&](std::uint8_t, base::SharedBuffer payload) { received.add(payload.size()); };
  phone->start();
  ready.waitFor(1);
  host.accepted.waitFor(1);
  auto channel = host.latest();

  for (auto _ : state) {
    received.reset();
    struct Pump {
      std::shared_ptr<transport::HostMessageChannel> channel;
      std::size_t chunk;
      std::uint64_t left;
      void next(const std::shared_ptr<Pump>& self) {
        if (left == 0) return;
        --left;
        base::Bytes storage(chunk + transport::kFrameHeaderSize);
        channel->sendPacket(8, base::SharedBuffer::withHeadroom(std::move(storage), transport::kFrameHeaderSize),
                            [self](bool ok) {
                              if (ok) self->next(self);
                            });
      }
    };
    auto pump = std::make_shared<Pump>(Pump{channel, chunk, packets});
    // The pump lives on the channel's queue, where its completions run.
    channel->queue()->async([pump] {
      for (int i = 0; i < kWindow; ++i) pump->next(pump);
    });
    received.waitFor(packets * chunk);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packets * chunk));
  phone->close();
}
BENCHMARK(BM_BulkKind8Throughput)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane
