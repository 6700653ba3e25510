/*
 * Runs one TLS connection authenticated by a pre-shared key, for either the accepting or the
 * connecting side. Its phase moves from idle through connecting (client only) and handshaking to
 * ready, and ends at closed. Public calls post their work to the strand, where phase, timers,
 * reads and writes are handled without a lock; the mutex guards just the queue and the state
 * handler. Sends and a receive made before the handshake ends wait until the connection is ready.
 * Results and state changes go out through the caller's queue.
 */
#include "platform/linux/net/tls_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>

#include "platform/linux/asio/asio_runtime.hpp"
#include "platform/linux/net/tls_socket.hpp"

namespace corvane::platform::net {

namespace {

constexpr const char* kTls12Cipher = "PSK-AES128-GCM-SHA256";  // 0x00A8
constexpr const char* kTls13Suite = "TLS_AES_128_GCM_SHA256";  // what OpenSSL pairs an external PSK with

// Asio keeps its own data in the context's app-data slot; the key lives in a
// slot of its own.
int pskContextIndex() {
  // The static is initialised once even with several threads, so the code that stores the pointer
  // and the callbacks that look it up share one slot number.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

const TlsPskContext* pskContextOf(SSL* ssl) {
  return static_cast<const TlsPskContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), pskContextIndex()));
}

// Called by OpenSSL during the handshake. The identity must match exactly and the whole key must
// fit; returning 0 tells OpenSSL there is no key for this client.
unsigned int serverPskCallback(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxLength) {
  const auto* context = pskContextOf(ssl);
  if (!context || !identity || context->identity != identity || context->key.size() > maxLength) return 0;
  std::memcpy(psk, context->key.data(), context->key.size());
  return static_cast<unsigned int>(context->key.size());
}

unsigned int clientPskCallback(SSL* ssl, const char*, char* identity, unsigned int maxIdentityLength,
                               unsigned char* psk, unsigned int maxLength) {
  const auto* context = pskContextOf(ssl);
  // The identity is copied with its terminating zero, so a 10-character identity needs 11 bytes of
  // room. Returning 0 leaves the handshake without a key.
  if (!context || context->identity.size() + 1 > maxIdentityLength || context->key.size() > maxLength) return 0;
  std::memcpy(identity, context->identity.c_str(), context->identity.size() + 1);
  std::memcpy(psk, context->key.data(), context->key.size());
  return static_cast<unsigned int>(context->key.size());
}

// Separates failures in the TLS layer from plain network failures such as a reset; the result
// becomes the first field of NetworkError.
bool isTlsError(const boost::system::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category();
}

bool isEndOfStream(const boost::system::error_code& ec) {
  // A peer that closes TCP without a close_notify ends the stream just the
  // same; the frame layer notices a cut-off frame by its length.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

NetworkError cancelledError() { return NetworkError{false, "Connection cancelled"}; }

std::chrono::steady_clock::duration toDuration(double seconds) {
  // Zero, negative and NaN values all become a zero duration, since none of them compares greater
  // than 0; a timer set with it expires at once.
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds > 0 ? seconds : 0));
}

}  // namespace

TlsPskContext::TlsPskContext(Role role, base::Bytes pskKey, std::string pskIdentity)
    : ssl(role == Role::server ? asio::ssl::context::tls_server : asio::ssl::context::tls_client),
      key(std::move(pskKey)),
      identity(std::move(pskIdentity)) {
  SSL_CTX* native = ssl.native_handle();
  // The callbacks find the key through this raw pointer, so the object must stay at its address
  // for as long as the SSL context is in use. Connections therefore share it through a shared_ptr.
  SSL_CTX_set_ex_data(native, pskContextIndex(), this);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(native, kTls12Cipher);
  if (role == Role::server) {
    // TLS 1.3 clients holding the same key are accepted too: OpenSSL hands the
    // legacy PSK callback's key to TLS 1.3 with the SHA-256 suite.
    SSL_CTX_set_ciphersuites(native, kTls13Suite);
    SSL_CTX_set_psk_server_callback(native, serverPskCallback);
    // No session tickets are issued, so a TLS 1.3 client is not given one to resume with and
    // presents the shared key again on its next connection.
    SSL_CTX_set_num_tickets(native, 0);
  } else {
    // Capped at TLS 1.2, so the client negotiates with the cipher list set above and not with a
    // TLS 1.3 suite.
    SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_psk_client_callback(native, clientPskCallback);
  }
}

void applyTcpOptions(TcpSocket& socket) {
  boost::system::error_code ignored;
  // Small frames go out at once instead of waiting for earlier data to be acknowledged. Option
  // errors are ignored, because the connection works without these settings.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  // An idle connection is probed after 3 seconds and then every 2 seconds; three unanswered probes
  // end it, so a vanished peer is noticed after about 3 + 3 * 2 = 9 seconds.
  const int idle = 3, interval = 2, count = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

TlsConnection::TlsConnection(TcpSocket socket, std::shared_ptr<TlsPskContext> context,
                             double handshakeTimeoutSeconds)
    : strand_(socket.get_executor()),
      stream_(std::move(socket), context->ssl),
      context_(std::move(context)),
      deadline_(strand_),
      handshakeTimeoutSeconds_(handshakeTimeoutSeconds),
      isServer_(true) {}

TlsConnection::TlsConnection(asio::io_context& io, std::string host, std::uint16_t port,
                             std::shared_ptr<TlsPskContext> context, double handshakeTimeoutSeconds)
    : strand_(asio::make_strand(io)),
      stream_(TcpSocket(strand_), context->ssl),
      context_(std::move(context)),
      deadline_(strand_),
      handshakeTimeoutSeconds_(handshakeTimeoutSeconds),
      isServer_(false),
      host_(std::move(host)),
      port_(port) {}

TlsConnection::~TlsConnection() = default;

void TlsConnection::setStateHandler(StateHandler handler) {
  std::lock_guard lock(mutex_);
  stateHandler_ = std::move(handler);
}

// Must be called on an object owned by a shared_ptr, as the posted work holds a reference to it.
// The queue is stored before the post so that the first report finds it. A second start, or one
// after cancel, finds the phase no longer idle and does nothing.
void TlsConnection::start(base::QueuePtr queue) {
  {
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
  }
  asio::post(strand_, [self = shared_from_this()] {
    if (self->phase_ != Phase::idle) return;
    self->report({ConnectionState::Kind::preparing, std::nullopt});
    self->armDeadline();
    if (self->isServer_) {
      self->handshake();
    } else {
      self->connect();
    }
  });
}

void TlsConnection::armDeadline() {
  // A peer that connects and stays silent must not hold a socket for ever.
  deadline_.expires_after(toDuration(handshakeTimeoutSeconds_));
  // One timer covers the lookup, the connect and the handshake together. The phase is checked
  // again because an expiry may already be queued when becomeReady cancels the timer, and must not
  // fail a connection that has just become ready.
  deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (self->phase_ == Phase::connecting || self->phase_ == Phase::handshaking) {
      self->failWith(NetworkError{false, "TLS handshake timed out"});
    }
  });
}

void TlsConnection::connect() {
  phase_ = Phase::connecting;
  // The resolver is held by its own completion handler, which keeps it alive until the lookup
  // returns.
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(strand_);
  resolver->async_resolve(
      host_, std::to_string(port_),
      [self = shared_from_this(), resolver](const boost::system::error_code& ec,
                                            asio::ip::tcp::resolver::results_type results) {
        // A timeout or cancel during the lookup has already closed the connection and reported it,
        // so the late result is dropped. The connect and handshake handlers check the phase for
        // the same reason.
        if (self->phase_ != Phase::connecting) return;
        if (ec) {
          self->failWith(NetworkError{false, ec.message()});
          return;
        }
        // Tries the resolved addresses in turn until one accepts; the error seen here means that
        // none did.
        asio::async_connect(self->stream_.next_layer(), results,
                            [self](const boost::system::error_code& connectError, const asio::ip::tcp::endpoint&) {
                              if (self->phase_ != Phase::connecting) return;
                              if (connectError) {
                                self->failWith(NetworkError{false, connectError.message()});
                                return;
                              }
                              applyTcpOptions(self->stream_.next_layer());
                              self->handshake();
                            });
      });
}

void TlsConnection::handshake() {
  phase_ = Phase::handshaking;
  // The client side set these options right after connecting, while an accepted socket gets them
  // here.
  if (isServer_) applyTcpOptions(stream_.next_layer());
  stream_.async_handshake(isServer_ ? asio::ssl::stream_base::server : asio::ssl::stream_base::client,
                          [self = shared_from_this()](const boost::system::error_code& ec) {
                            if (self->phase_ != Phase::handshaking) return;
                            if (ec) {
                              self->failWith(NetworkError{isTlsError(ec), ec.message()});
                              return;
                            }
                            self->becomeReady();
                          });
}

void TlsConnection::becomeReady() {
  deadline_.cancel();
  phase_ = Phase::ready;
  // Reported before any read or write starts, so the ready state is queued ahead of their results.
  // The two calls after it pick up whatever was asked for during the handshake.
  report({ConnectionState::Kind::ready, std::nullopt});
  startRead();
  startWrite();
}

void TlsConnection::failWith(NetworkError error) {
  if (phase_ == Phase::closed) return;
  // The phase changes before the socket closes, so operations aborted by the close see a closed
  // connection and do not report a second failure. Whichever of failWith and cancel comes first
  // decides the final state.
  phase_ = Phase::closed;
  closeSocket();
  report({ConnectionState::Kind::failed, std::move(error)});
}

// There is a single slot for a waiting read, not a queue, so the next receive belongs after the
// previous handler has run. On a closed connection the handler still runs, with an error.
void TlsConnection::receive(std::size_t length, ReceiveHandler handler) {
  asio::post(strand_, [self = shared_from_this(), length, handler = std::move(handler)]() mutable {
    if (self->phase_ == Phase::closed) {
      self->onQueue([handler = std::move(handler)] { handler({}, false, cancelledError()); });
      return;
    }
    self->readLength_ = length;
    self->readHandler_ = std::move(handler);
    if (self->phase_ == Phase::ready) self->startRead();
  });
}

void TlsConnection::startRead() {
  if (reading_ || !readHandler_) return;
  reading_ = true;
  // The completion handler shares ownership of the buffer, so it outlives the asynchronous read
  // and can be passed on to the queue.
  auto buffer = std::make_shared<base::Bytes>(readLength_);
  asio::async_read(
      stream_, asio::buffer(*buffer), asio::transfer_exactly(readLength_),
      [self = shared_from_this(), buffer, handler = std::move(readHandler_)](const boost::system::error_code& ec,
                                                                             std::size_t count) mutable {
        self->reading_ = false;
        if (!ec) {
          self->onQueue([handler = std::move(handler), buffer] {
            handler(base::SharedBuffer(std::move(*buffer)), false, std::nullopt);
          });
        } else if (isEndOfStream(ec)) {
          // The peer closed early, so the bytes that did arrive are delivered with the end flag
          // set: if 100 were asked for and 40 came, the handler gets those 40.
          buffer->resize(count);
          self->onQueue([handler = std::move(handler), buffer] {
            handler(buffer->empty() ? base::SharedBuffer() : base::SharedBuffer(std::move(*buffer)), true,
                    std::nullopt);
          });
        } else {
          NetworkError error = self->phase_ == Phase::closed ? cancelledError() : NetworkError{isTlsError(ec), ec.message()};
          self->onQueue([handler = std::move(handler), error] { handler({}, false, error); });
        }
      });
  // A moved-from std::function is not guaranteed to be empty, and the test at the top relies on an
  // empty slot meaning that no read is waiting.
  readHandler_ = nullptr;
}

void TlsConnection::send(base::SharedBuffer frame, SendHandler handler) {
  asio::post(strand_, [self = shared_from_this(), frame = std::move(frame), handler = std::move(handler)]() mutable {
    if (self->phase_ == Phase::closed) {
      self->complete(std::move(handler), cancelledError());
      return;
    }
    self->writes_.push_back({std::move(frame), std::move(handler)});
    if (self->phase_ == Phase::ready) self->startWrite();
  });
}

void TlsConnection::startWrite() {
  // One write runs at a time, since overlapping writes on a TLS stream would mix their data.
  // Frames therefore leave in the order they were sent.
  if (writing_ || writes_.empty() || phase_ != Phase::ready) return;
  writing_ = true;
  const auto& frame = writes_.front().frame;
  asio::async_write(stream_, asio::buffer(frame.data(), frame.size()),
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      self->writing_ = false;
                      // The entry stays at the front during the write because it owns the bytes
                      // being sent. It is removed before failWith runs, so closeSocket does not
                      // complete the same handler twice.
                      PendingWrite done = std::move(self->writes_.front());
                      self->writes_.pop_front();
                      if (ec) {
                        const bool cancelled = self->phase_ == Phase::closed;
                        const NetworkError error = cancelled ? cancelledError() : NetworkError{isTlsError(ec), ec.message()};
                        self->complete(std::move(done.handler), error);
                        if (!cancelled) self->failWith(error);
                        return;
                      }
                      self->complete(std::move(done.handler), std::nullopt);
                      self->startWrite();
                    });
}

void TlsConnection::cancel() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->phase_ == Phase::closed) return;
    self->phase_ = Phase::closed;
    self->closeSocket();
    self->report({ConnectionState::Kind::cancelled, std::nullopt});
  });
}

void TlsConnection::closeSocket() {
  deadline_.cancel();
  boost::system::error_code ignored;
  stream_.next_layer().close(ignored);
  // Writes not yet on the wire complete as failed; the one in flight does so
  // when its aborted write returns.
  while (writes_.size() > (writing_ ? 1u : 0u)) {
    complete(std::move(writes_.back().handler), cancelledError());
    writes_.pop_back();
  }
  if (readHandler_) {
    onQueue([handler = std::move(readHandler_)] { handler({}, false, cancelledError()); });
    readHandler_ = nullptr;
  }
}

void TlsConnection::report(ConnectionState state) {
  // A weak reference keeps a queued report from prolonging the connection's life; if the
  // connection is gone by then, the report is dropped. The handler is looked up when the task
  // runs, so a replacement set in the meantime is the one called, and outside the lock so that it
  // may set a new one.
  onQueue([weak = weak_from_this(), state = std::move(state)] {
    auto self = weak.lock();
    if (!self) return;
    StateHandler handler;
    {
      std::lock_guard lock(self->mutex_);
      handler = self->stateHandler_;
    }
    if (handler) handler(state);
  });
}

void TlsConnection::complete(SendHandler handler, std::optional<NetworkError> error) {
  if (!handler) return;
  onQueue([handler = std::move(handler), error = std::move(error)] { handler(error); });
}

void TlsConnection::onQueue(std::function<void()> task) {
  base::QueuePtr queue;
  {
    std::lock_guard lock(mutex_);
    queue = queue_;
  }
  // The lock is released by now, so a task may call back into the connection. Before start there
  // is no queue, and the task runs right here on the calling thread.
  if (queue) {
    queue->async(std::move(task));
  } else {
    task();
  }
}

ConnectionPtr makeTlsClientConnection(AsioRuntime& runtime, TlsClientOptions options) try {
  auto context = std::make_shared<TlsPskContext>(TlsPskContext::Role::client, std::move(options.presharedKey),
                                                 std::move(options.pskIdentity));
  // The pool context comes as an untyped pointer, so this cast must match the io_context behind
  // it. Nothing is resolved or connected until start is called.
  auto& io = *static_cast<asio::io_context*>(runtime.poolContext());
  return std::make_shared<TlsConnection>(io, std::move(options.host), options.port, std::move(context),
                                         options.handshakeTimeoutSeconds);
} catch (const std::exception&) {
  return nullptr;
}

}  // namespace corvane::platform::net
