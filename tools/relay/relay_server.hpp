#pragma once

// The relay service: a WebSocket server that lets a phone reach a helper that
// sits behind a NAT. It never sees a key: every binary message is sealed end
// to end and forwarded unchanged. It sees room IDs and bearer tokens, and
// keeps only SHA-256 hashes of the tokens, compared in constant time.
//
// Endpoints (the room is in every path, so a load balancer that hashes on the
// path keeps a room's sockets on one node):
//   /ws/mac/<room>                          the helper's control socket
//   /ws/mac-session/<room>?sid=S&role=R     the helper's end of one session
//   /ws/phone/<room>?role=R                 the phone's end of one session
//
// Everything runs on one thread (the io_context's): no locks, and the state
// of a room is only ever touched there.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane::relay {

struct RelayOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::optional<std::string> certificateFile;  // PEM chain; with keyFile, TLS
  std::optional<std::string> keyFile;

  std::size_t maxMessageBytes = 4 * 1024 * 1024;
  std::size_t maxControlMessageBytes = 64 * 1024;
  std::size_t maxSessionsPerRoom = 16;
  std::size_t maxConnectionsPerAddress = 64;
  std::size_t maxConnections = 10000;
  // A socket that sends nothing (not even a ping) for this long is closed.
  double idleSeconds = 60.0;
  // Upgrade request (and TLS handshake) must arrive within this time.
  double handshakeSeconds = 10.0;
  // A phone whose helper does not open its end within this time is closed
  // with "mac_offline".
  double pairingSeconds = 15.0;
  // A socket whose outgoing queue holds more than this stops its peer from
  // reading (back-pressure through TCP) until it drained to half.
  std::size_t queueHighWaterBytes = 8 * 1024 * 1024;
  // A socket whose outgoing queue would exceed this is cut off.
  std::size_t maxQueuedBytes = 16 * 1024 * 1024;
  // A socket whose write has not progressed for this long is cut off.
  double writeStallSeconds = 30.0;
};

class RelayServer {
 public:
  explicit RelayServer(RelayOptions options);
  ~RelayServer();

  // Binds and listens; the error text when that fails.
  std::optional<std::string> start();
  // "HOST:PORT" actually bound.
  std::string listeningAddress() const;
  // Runs until stop() (thread-safe) or a signal handler calls it.
  void run();
  void stop();

  // For the memory benchmark and tests.
  std::size_t roomCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::relay
