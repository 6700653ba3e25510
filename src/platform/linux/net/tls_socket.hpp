#pragma once

// Internal to platform/linux: the TLS-PSK connection over Boost.Asio and
// OpenSSL that both the listener (accepted phones) and the phone-side
// connector use. Only tls_connection.cpp and tls_listener.cpp include this
// header, so Asio's SSL headers stay in two translation units.
//
// A TlsConnection runs every socket operation on its own Asio strand in the
// pool io_context and reports states and completions on the base::Queue
// given to start(). Exactly one read and one write are in flight at a time;
// further sends wait in order behind the one being written.

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/network.hpp"

namespace corvane::platform::net {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;
using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, Strand>;

// One SSL context with the pre-shared key its callbacks hand out.
struct TlsPskContext {
  enum class Role { server, client };
  TlsPskContext(Role role, base::Bytes key, std::string identity);

  asio::ssl::context ssl;
  base::Bytes key;
  std::string identity;
};

// How an accepted connection's handshake ended, for the listener's admission
// and back-off: `rejected` is a TLS failure (most likely a wrong pairing
// code), `abandoned` anything else (a timeout, a close, dropped for room).
enum class HandshakeOutcome { succeeded, rejected, abandoned };
using HandshakeObserver = std::function<void(HandshakeOutcome)>;

// No-delay, keepalive (idle 3 s, interval 2 s, 3 probes).
void applyTcpOptions(TcpSocket& socket);

class TlsConnection final : public Connection, public std::enable_shared_from_this<TlsConnection> {
 public:
  // An accepted socket: start() runs the server handshake, after
  // `startDelaySeconds` (the back-off of a source that keeps failing; the
  // handshake timeout counts from start()). `observer` hears once, on the
  // connection's strand, how the handshake ended.
  TlsConnection(TcpSocket socket, std::shared_ptr<TlsPskContext> context, double handshakeTimeoutSeconds,
                double startDelaySeconds = 0, HandshakeObserver observer = {});
  // The phone side: start() resolves, connects (from `localAddress` when it
  // is not empty) and runs the client handshake.
  TlsConnection(asio::io_context& io, std::string host, std::uint16_t port, std::shared_ptr<TlsPskContext> context,
                double handshakeTimeoutSeconds, std::string localAddress = {});
  ~TlsConnection() override;

  void setStateHandler(StateHandler handler) override;
  void start(base::QueuePtr queue) override;
  void receive(std::size_t length, ReceiveHandler handler) override;
  void send(base::SharedBuffer frame, SendHandler handler) override;
  void cancel() override;

  // Gives up a handshake still pending (to make room for others): the
  // connection fails with `reason`. Does nothing once the handshake is done.
  void abandon(std::string reason);

 private:
  enum class Phase { idle, delayed, connecting, handshaking, ready, closed };
  struct PendingWrite {
    base::SharedBuffer frame;
    SendHandler handler;
  };

  void connect();
  void handshake();
  void armDeadline();
  void becomeReady();
  void handshakeEnded(HandshakeOutcome outcome);
  void failWith(NetworkError error);
  void startRead();
  void startWrite();
  void closeSocket();
  void report(ConnectionState state);
  void complete(SendHandler handler, std::optional<NetworkError> error);
  // Runs `task` on the queue given to start() (or at once before that).
  void onQueue(std::function<void()> task);

  Strand strand_;
  asio::ssl::stream<TcpSocket> stream_;
  std::shared_ptr<TlsPskContext> context_;
  asio::steady_timer deadline_;
  asio::steady_timer delayTimer_;
  double handshakeTimeoutSeconds_;
  double startDelaySeconds_ = 0;
  HandshakeObserver observer_;
  bool isServer_;
  std::string localAddress_;
  std::string host_;
  std::uint16_t port_ = 0;

  // Touched only on the strand.
  Phase phase_ = Phase::idle;
  std::optional<NetworkError> closedError_;
  std::size_t readLength_ = 0;
  ReceiveHandler readHandler_;
  bool reading_ = false;
  std::deque<PendingWrite> writes_;
  bool writing_ = false;

  // Set from the owner's queue, read on the strand.
  std::mutex mutex_;
  StateHandler stateHandler_;
  base::QueuePtr queue_;
};

}  // namespace corvane::platform::net
