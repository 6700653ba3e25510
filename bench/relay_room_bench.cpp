// The relay's memory per idle room: starts corvane-relay on loopback, opens
// the control sockets of many helpers (each its own room, with its own
// token), and reads the relay's resident memory before and after. Reported
// as the counter bytesPerRoom. Run from the build directory's bench folder
// or give the relay's path in CORVANE_RELAY.
//
//   bench/relay_room_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/pairing_identity.hpp"

// Measures how much a relay process grows when many clients hold idle connections. For each room
// count a fresh relay is spawned, its port is read from its first line of output, and its resident
// size is sampled before and after the WebSocket handshakes. The sockets stay open until the
// second sample is taken, then the relay is terminated and reaped.
extern char** environ;

namespace {

using namespace corvane;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

// Reads the kernel's figure for the process: from "VmRSS:    5120 kB" the number parser skips the
// blanks after the label, stops at the unit and yields 5120. Gives -1 when the file or the line is
// missing.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Relay {
  pid_t pid = -1;
  std::string port;
};

Relay startRelay() {
  const char* configured = std::getenv("CORVANE_RELAY");
  const std::string path = configured ? configured : CORVANE_BINARY_DIR "/tools/relay/corvane-relay";
  // The child's stdout becomes the write end of this pipe. Listening on port 0 lets the kernel
  // choose a free port, so the printed address is the way to learn it.
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args{path, "--listen", "127.0.0.1:0", "--max-connections-per-address", "1000000",
                                "--idle-timeout", "3600"};
  // argv points into the strings of args, so args must stay unchanged until the spawn call has
  // returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Relay relay;
  if (posix_spawn(&relay.pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) relay.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // With the parent's copy of the write end closed, a child that exits without printing ends this
  // loop with end of file instead of blocking it.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  relay.port = line.substr(line.rfind(':') + 1);
  return relay;
}

void BM_IdleRoomMemory(benchmark::State& state) {
  const int rooms = static_cast<int>(state.range(0));
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // 1000 rooms ask for 1064 descriptors, as far as the hard limit allows. This has to precede
  // startRelay, because the spawned relay inherits the limit and needs a descriptor per room as
  // well.
  if (files.rlim_cur < static_cast<rlim_t>(rooms) + 64) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, static_cast<rlim_t>(rooms) + 64);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  for (auto _ : state) {
    const Relay relay = startRelay();
    if (relay.pid < 0 || relay.port.empty()) {
      state.SkipWithError("corvane-relay did not start (set CORVANE_RELAY)");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = residentKiB(relay.pid);
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    const auto endpoints = resolver.resolve("127.0.0.1", relay.port);
    std::vector<std::unique_ptr<beast::websocket::stream<tcp::socket>>> sockets;
    int opened = 0;
    for (int i = 0; i < rooms; ++i) {
      const std::string macID = protocol::generateMacID();
      const std::string token = protocol::hostToken(macID, protocol::generateRelayKey());
      auto ws = std::make_unique<beast::websocket::stream<tcp::socket>>(io);
      beast::error_code ec;
      boost::asio::connect(ws->next_layer(), endpoints, ec);
      if (ec) break;
      ws->set_option(beast::websocket::stream_base::decorator(
          [token](beast::websocket::request_type& request) { request.set("Authorization", "Bearer " + token); }));
      ws->handshake("127.0.0.1", "/ws/mac/" + protocol::roomID(macID), ec);
      if (ec) break;
      ++opened;
      sockets.push_back(std::move(ws));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = residentKiB(relay.pid);
    state.counters["rooms"] = opened;
    state.counters["relayKiBBefore"] = static_cast<double>(before);
    state.counters["relayKiBAfter"] = static_cast<double>(after);
    // Divides by the handshakes that succeeded, not by the rooms asked for: growth from 6000 to
    // 14000 KiB over 4000 rooms gives 2048 bytes.
    state.counters["bytesPerRoom"] = opened ? (after - before) * 1024.0 / opened : 0;
    sockets.clear();
    ::kill(relay.pid, SIGTERM);
    ::waitpid(relay.pid, nullptr, 0);
  }
}

BENCHMARK(BM_IdleRoomMemory)->Arg(1000)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
