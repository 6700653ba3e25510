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

// No-delay, keepalive (idle 3 s, interval 2 s, 3 probes).
void applyTcpOptions(TcpSocket& socket);

class TlsConnection final : public Connection, public std::enable_shared_from_this<TlsConnection> {
 public:
  // An accepted socket: start() runs the server handshake.
  TlsConnection(TcpSocket socket, std::shared_ptr<TlsPskContext> context, double handshakeTimeoutSeconds);
  // The phone side: start() resolves, connects and runs the client handshake.
  TlsConnection(asio::io_context& io, std::string host, std::uint16_t port, std::shared_ptr<TlsPskContext> context,
                double handshakeTimeoutSeconds);
  ~TlsConnection() override;

  void setStateHandler(StateHandler handler) override;
  void start(base::QueuePtr queue) override;
  void receive(std::size_t length, ReceiveHandler handler) override;
  void send(base::SharedBuffer frame, SendHandler handler) override;
  void cancel() override;

 private:
  enum class Phase { idle, connecting, handshaking, ready, closed };
  struct PendingWrite {
    base::SharedBuffer frame;
    SendHandler handler;
  };

  void connect();
  void handshake();
  void armDeadline();
  void becomeReady();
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
  double handshakeTimeoutSeconds_;
  bool isServer_;
  std::string host_;
  std::uint16_t port_ = 0;

  // Touched only on the strand.
  Phase phase_ = Phase::idle;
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
