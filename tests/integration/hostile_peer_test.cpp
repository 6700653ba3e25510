// The local listener and channel under hostile load, over real sockets on
// loopback: floods of silent and half-finished handshakes from several source
// addresses under a lowered open-file limit, paired peers that announce more
// than they send or never read, wrong-code guessing, and resumption of a saved
// TLS session. Every wait ends on progress; bounds are generous because CI
// runs on two busy cores. Memory is measured in bench/, not here.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "child_process.hpp"
#include "loopback_peers.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Clock = std::chrono::steady_clock;

int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Waits until `done` holds, as long as something keeps changing: gives up
// only after `quiet` without progress.
template <class Done, class Progress>
bool waitOnProgress(Done done, Progress progress, std::chrono::milliseconds quiet = 10s) {
  auto last = progress();
  auto lastChange = Clock::now();
  while (!done()) {
    std::this_thread::sleep_for(20ms);
    auto now = progress();
    if (now != last) {
      last = now;
      lastChange = Clock::now();
    } else if (Clock::now() - lastChange > quiet) {
      return false;
    }
  }
  return true;
}

// A raw TCP connection from `from` to the helper; -1 when it cannot be made.
int connectFrom(const std::string& from, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The soft open-file limit, lowered for one test and restored after.
class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Asks for a welcome on a phone channel; true once it came.
bool welcomed(LoopbackPhone& phone) {
  if (!phone.ready.pop(30s)) return false;
  phone.channel->send(protocol::client::Hello{protocol::ChannelRole::control, "Phone", 4});
  auto message = phone.messages.pop(30s);
  return message && std::holds_alternative<protocol::server::Welcome>(*message);
}

platform::net::TlsListenerFactory::Options hostileOptions() {
  platform::net::TlsListenerFactory::Options options;
  options.advertise = false;
  options.admission = {32, 8};
  return options;
}

struct FloodCase {
  const char* name;
  // What each stranger sends after connecting (nothing: a silent one).
  std::string opening;
  int connections;
  int sources;
};

class HandshakeFloodTest : public ::testing::TestWithParam<FloodCase> {
 protected:
  platform::asio::AsioRuntime runtime{2};
};

TEST_P(HandshakeFloodTest, APhoneGetsInAndDescriptorsReturn) {
  const FloodCase& flood = GetParam();
  // Strangers' sockets live in this process too: the limit leaves room for
  // them, and far too little for the helper to keep one descriptor per
  // stranger as well.
  FileLimit limit(1024);
  LoopbackHost host(runtime, hostileOptions());
  const auto port = host.start(kCode);
  ASSERT_NE(port, 0);
  const int baseline = openDescriptors();

  std::vector<int> strangers;
  for (int i = 0; i < flood.connections; ++i) {
    const int fd = connectFrom("127.0.0." + std::to_string(2 + i % flood.sources), port);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    if (!flood.opening.empty()) (void)::send(fd, flood.opening.data(), flood.opening.size(), MSG_NOSIGNAL);
    strangers.push_back(fd);
  }
  // The helper holds at most its pending-handshake limit of them (and the
  // handful being closed right now).
  auto helperDescriptors = [&] { return openDescriptors() - static_cast<int>(strangers.size()); };
  EXPECT_TRUE(waitOnProgress([&] { return helperDescriptors() <= baseline + 32 + 16; }, helperDescriptors))
      << helperDescriptors() << " descriptors of the helper, " << baseline << " before the flood";

  // A phone from an address of its own gets in while the strangers stay.
  LoopbackPhone phone(runtime, port, kCode, "127.0.0.200");
  EXPECT_TRUE(welcomed(phone));
  // More strangers after the phone is in do not throw it out.
  for (int i = 0; i < 64; ++i) {
    const int fd = connectFrom("127.0.0.2", port);
    if (fd >= 0) strangers.push_back(fd);
  }
  phone.channel->send(protocol::client::Ping{});
  auto pong = phone.messages.pop(30s);
  ASSERT_TRUE(pong);
  EXPECT_TRUE(std::holds_alternative<protocol::server::Pong>(*pong));

  for (const int fd : strangers) ::close(fd);
  phone.channel->close();
  EXPECT_TRUE(waitOnProgress([&] { return openDescriptors() <= baseline + 4; }, openDescriptors))
      << openDescriptors() << " descriptors open, " << baseline << " before the flood";
}

INSTANTIATE_TEST_SUITE_P(
    Floods, HandshakeFloodTest,
    ::testing::Values(FloodCase{"SilentFromOneSource", "", 700, 1}, FloodCase{"SilentFromFourSources", "", 700, 4},
                      // A TLS record header announcing a 512-byte ClientHello,
                      // then only its first bytes.
                      FloodCase{"HalfClientHellosFromFourSources", std::string("\x16\x03\x01\x02\x00\x01\x00\x01", 8),
                                700, 4}),
    [](const auto& param) { return std::string(param.param.name); });

// A paired peer that misbehaves: its channel closes with the stated error.
struct PeerCase {
  const char* name;
  transport::MessageChannelLimits limits;
  std::size_t replyBytes;
  // Sent after hello, on a connection that then never reads.
  std::function<std::string()> sends;
  std::string expectedClose;
};

class MisbehavingPeerTest : public ::testing::TestWithParam<PeerCase> {
 protected:
  platform::asio::AsioRuntime runtime{2};
};

TEST_P(MisbehavingPeerTest, ChannelCloses) {
  const PeerCase& peer = GetParam();
  LoopbackHost host(runtime, hostileOptions(), peer.limits, peer.replyBytes);
  const auto port = host.start(kCode);
  std::vector<platform::ConnectionPtr> connections;
  auto queue = runtime.makeQueue("test-raw");
  constexpr int kPeers = 8;
  for (int i = 0; i < kPeers; ++i) {
    auto connection = platform::net::makeTlsClientConnection(
        runtime, {"127.0.0.1", port, protocol::localPresharedKey(kCode), std::string(protocol::kPskIdentity), 10.0, {}});
    Inbox<bool> ready;
    connection->setStateHandler([&ready](const platform::ConnectionState& state) {
      if (state.kind == platform::ConnectionState::Kind::ready) ready.push(true);
    });
    connection->start(queue);
    ASSERT_TRUE(ready.pop(30s));
    connection->setStateHandler({});
    const std::string bytes = frame(1, kHello) + peer.sends();
    connection->send(base::SharedBuffer(base::Bytes(bytes.begin(), bytes.end())), [](auto) {});
    connections.push_back(connection);
  }
  for (int i = 0; i < kPeers; ++i) EXPECT_EQ(describe(host.closes.pop(60s)), peer.expectedClose) << "peer " << i;
  for (auto& connection : connections) connection->cancel();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, MisbehavingPeerTest,
    ::testing::Values(
        // Each announces 16 MiB and sends a few bytes of it.
        PeerCase{"HeaderOnly16MiBFrames", {1.0, protocol::kMaxQueuedOutboundBytes}, 0,
                 [] { return std::string("\x08\x01\x00\x00\x00" "abc", 8); }, "network: Frame stalled"},
        // Asks again and again for a large reply it never reads.
        PeerCase{"NeverReadsLargeReplies", {20.0, 4 * 1024 * 1024}, 1024 * 1024,
                 [] {
                   std::string pings;
                   for (int i = 0; i < 100; ++i) pings += frame(1, R"({"ping":{}})");
                   return pings;
                 },
                 "network: Peer is not reading"}),
    [](const auto& param) { return std::string(param.param.name); });

class GuessingTest : public ::testing::Test {
 protected:
  platform::asio::AsioRuntime runtime{2};
};

TEST_F(GuessingTest, WrongCodesFromOneSourceSlowDownWhileTheRightCodeGetsIn) {
  auto options = hostileOptions();
  options.backoff.firstDelaySeconds = 0.2;
  options.backoff.maxDelaySeconds = 0.8;
  options.backoff.burstQuietSeconds = 1.0;
  Inbox<std::pair<std::string, int>> rejections;
  options.onPairingRejected = [&rejections](const std::string& address, int failures) {
    rejections.push({address, failures});
  };
  LoopbackHost host(runtime, options);
  const auto port = host.start(kCode);

  // Sequential guesses: the first ones are answered at once, later ones only
  // after the source's growing delay (0.2, 0.4, 0.8, 0.8 s ...). A failure is
  // counted just after the guesser sees it, so the next guess may still find
  // the count one short: the bound below allows for two.
  std::vector<Clock::duration> took;
  for (int attempt = 0; attempt < 9; ++attempt) {
    const auto started = Clock::now();
    LoopbackPhone guess(runtime, port, "WR0NGC0D", "127.0.0.2");
    ASSERT_EQ(describe(guess.closes.pop(30s)), "authFailed") << "attempt " << attempt;
    took.push_back(Clock::now() - started);
  }
  EXPECT_GE(took[6] + took[7] + took[8], 1400ms) << "guesses were not slowed down";

  // The right code still gets in, from another address at once and from the
  // guessing one after its bounded wait.
  LoopbackPhone other(runtime, port, kCode, "127.0.0.3");
  EXPECT_TRUE(welcomed(other));
  LoopbackPhone same(runtime, port, kCode, "127.0.0.2");
  EXPECT_TRUE(welcomed(same));

  // The burst is reported once, with its address and count.
  auto report = rejections.pop(30s);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (std::pair<std::string, int>{"127.0.0.2", 9}));
  EXPECT_FALSE(rejections.pop(1500ms)) << "reported twice";
}

TEST(ResumptionTest, ASavedSessionDoesNotResume) {
  platform::asio::AsioRuntime runtime{2};
  LoopbackHost host(runtime);
  const auto port = host.start(kCode);
  const std::string sessionFile =
      (std::filesystem::temp_directory_path() / ("corvane-session-" + std::to_string(::getpid()))).string();

  // Runs s_client until it says how the handshake went: "New", "Reused", or
  // "" when it failed.
  auto handshake = [&](std::vector<std::string> extra, bool withKey) {
    std::vector<std::string> arguments{"openssl", "s_client", "-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256",
                                       "-connect", "127.0.0.1:" + std::to_string(port), "-nocommands"};
    if (withKey) {
      for (std::string argument :
           {std::string("-psk"), hex(protocol::localPresharedKey(kCode)), std::string("-psk_identity"),
            std::string(protocol::kPskIdentity)}) {
        arguments.push_back(argument);
      }
    }
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    ChildProcess client(arguments);
    std::string outcome;
    while (auto line = client.readLine(15s)) {
      if (line->rfind("New,", 0) == 0) outcome = "New";
      if (line->rfind("Reused,", 0) == 0) outcome = "Reused";
      if (!outcome.empty()) break;
    }
    client.signal(SIGTERM);
    client.wait(10s);
    return outcome;
  };

  ASSERT_EQ(handshake({"-sess_out", sessionFile}, true), "New");
  // s_client saves a session only when the server gave it something to
  // resume with (a session ID or a ticket); a helper that gives neither has
  // nothing to resume. Should a file appear, presenting it must not help.
  if (!std::filesystem::exists(sessionFile)) {
    SUCCEED() << "the helper handed out nothing resumable";
    return;
  }
  // Without the key the saved session is no way in...
  EXPECT_EQ(handshake({"-sess_in", sessionFile}, false), "");
  // ...and with it the handshake is a full one.
  EXPECT_EQ(handshake({"-sess_in", sessionFile}, true), "New");
  std::filesystem::remove(sessionFile);
}

}  // namespace
}  // namespace corvane
