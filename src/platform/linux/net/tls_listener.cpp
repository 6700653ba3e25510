/*
 * Accepts TCP connections for a TLS server that uses a pre-shared key, and limits how many
 * handshakes may be pending and how fast a failing source may retry. Opening, accepting and
 * bookkeeping run on the listener's strand. Each accepted socket becomes a connection that is
 * handed to the owner through its queue, while an entry for it stays in the pending table until
 * its handshake result is posted back. The factory checks the key and builds the listener, but the
 * port is bound only after start. Cancelling stops delivery at once and then waits a limited time
 * for the port to be released.
 */
#include "platform/linux/net/tls_listener.hpp"

#include <sys/resource.h>

#include <atomic>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <unordered_map>

#include "platform/linux/asio/asio_runtime.hpp"
#include "platform/linux/net/avahi_advertiser.hpp"
#include "platform/linux/net/tls_socket.hpp"

namespace corvane::platform::net {

namespace {

using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, Strand>;

// Must be owned by a shared_ptr, because posted work and callbacks obtain their references from
// it. Most callbacks hold a weak one, so a waiting accept or timer does not keep the listener
// alive.
class TlsListener final : public Listener, public std::enable_shared_from_this<TlsListener> {
 public:
  TlsListener(asio::io_context& io, ListenerParameters parameters, std::shared_ptr<TlsPskContext> context,
              TlsListenerFactory::Options options)
      : io_(io),
        strand_(asio::make_strand(io)),
        acceptor_(strand_),
        retryTimer_(strand_),
        reportTimer_(strand_),
        parameters_(std::move(parameters)),
        context_(std::move(context)),
        options_(std::move(options)),
        admission_(options_.admission),
        backoff_(options_.backoff) {}

  void setStateHandler(StateHandler handler) override {
    std::lock_guard lock(mutex_);
    stateHandler_ = std::move(handler);
  }

  void setNewConnectionHandler(ConnectionHandler handler) override {
    std::lock_guard lock(mutex_);
    connectionHandler_ = std::move(handler);
  }

  // Opening happens later on the strand, so a port that cannot be bound shows up as a failed state
  // and not as an error from this call.
  void start(base::QueuePtr queue) override {
    {
      std::lock_guard lock(mutex_);
      queue_ = std::move(queue);
    }
    asio::post(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->open();
    });
  }

  void cancel() override {
    // Set at once: a phone accepted just before a pairing rotation must not be
    // handed over afterwards, still speaking the old key.
    if (cancelled_.exchange(true)) return;
    // Shared with the posted task, which may still run after the bounded wait below has given up.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(strand_, [self = shared_from_this(), closed] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      self->retryTimer_.cancel();
      self->reportTimer_.cancel();
      // The service is withdrawn along with the socket.
      self->advertiser_.reset();
      // Handshakes still under way (some waiting out a guesser's delay) end
      // now: they were accepted with this listener's key and must not finish
      // after it, nor outlive the runtime that serves them.
      for (auto& [id, pending] : self->pending_) {
        if (auto connection = pending.lock()) connection->abandon("The listener was closed");
      }
      self->pending_.clear();
      self->report({ListenerState::Kind::cancelled, std::nullopt, 0});
      closed->set_value();
    });
    // The server rebuilds the listener on the same port right after cancelling
    // this one (a pairing rotation): the port must be free by then. The wait
    // is bounded in case the pool is already shutting down.
    if (!strand_.running_in_this_thread()) done.wait_for(std::chrono::seconds(2));
  }

 private:
  void open() {
    // Cancel sets the flag before posting its close. An open that runs ahead of that close is
    // undone by it, and one that runs after it stops here.
    if (cancelled_) return;
    boost::system::error_code ec;
    const std::uint16_t port = parameters_.port.value_or(0);
    // Dual-stack where IPv6 exists, so IPv4 phones reach the same socket.
    asio::ip::address address = asio::ip::address_v6::any();
    acceptor_.open(asio::ip::tcp::v6(), ec);
    if (!ec) {
      // A failure to switch on dual-stack is ignored: the listener then goes on with whatever the
      // IPv6 socket accepts. The IPv4 branch is for when no IPv6 socket can be opened at all.
      acceptor_.set_option(asio::ip::v6_only(false), ec);
      ec.clear();
    } else {
      ec.clear();
      address = asio::ip::address_v4::any();
      acceptor_.open(asio::ip::tcp::v4(), ec);
    }
    // Lets the port be bound again while old connections from it are still in TIME_WAIT. From here
    // on the first error skips the remaining steps and ends in the single cleanup below.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind({address, port}, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    std::uint16_t boundPort = 0;
    // With port 0 the kernel picks a free port, so the real number is read back; it is what gets
    // reported and advertised.
    if (!ec) boundPort = acceptor_.local_endpoint(ec).port();
    if (ec) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      report({ListenerState::Kind::failed, NetworkError{false, ec.message()}, 0});
      return;
    }
    report({ListenerState::Kind::ready, std::nullopt, boundPort});
    if (options_.advertise && !parameters_.serviceName.empty() && !parameters_.serviceType.empty()) {
      advertiser_ = std::make_unique<AvahiAdvertiser>(parameters_.serviceName, parameters_.serviceType, boundPort);
    }
    accept();
  }

  void accept() {
    // Each accepted socket gets a new strand, so connections can run in parallel with each other
    // and with the listener.
    acceptor_.async_accept(asio::make_strand(io_), [weak = weak_from_this()](const boost::system::error_code& ec,
                                                                            TcpSocket socket) {
      auto self = weak.lock();
      if (!self || self->cancelled_ || ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors: a pending handshake makes room. Either way
        // (a connection aborted while queued, too) pause briefly instead of
        // spinning, then go on accepting.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec.value() == ENFILE) {
          if (auto victim = self->admission_.pickVictim()) {
            self->admission_.remove(*victim);
            self->drop(*victim);
          }
        }
        // No accept is outstanding during the pause, so a lasting error costs about ten attempts a
        // second. The timer handler then resumes the loop.
        self->retryTimer_.expires_after(std::chrono::milliseconds(100));
        self->retryTimer_.async_wait([weak](const boost::system::error_code& waitError) {
          auto listener = weak.lock();
          if (listener && !waitError && !listener->cancelled_) listener->accept();
        });
        return;
      }
      self->admit(std::move(socket));
      self->accept();
    });
  }

  // On the strand: every accepted socket becomes a connection and is handed
  // over at once; its place among the pending handshakes is held until the
  // handshake ends.
  void admit(TcpSocket socket) {
    // Read before the socket is moved into the connection, since the address cannot be asked for
    // afterwards.
    const std::string source = sourceOf(socket);
    const double now = secondsNow();
    const std::uint64_t id = ++lastID_;
    HandshakeObserver observer = [weak = weak_from_this(), id, source](HandshakeOutcome outcome) {
      auto self = weak.lock();
      if (!self) return;
      // Posted even if the result arrives on the strand, so the pending table does not change
      // while cancel is walking through it.
      asio::post(self->strand_, [self, id, source, outcome] { self->handshakeEnded(id, source, outcome); });
    };
    auto connection = std::make_shared<TlsConnection>(std::move(socket), context_, options_.handshakeTimeoutSeconds,
                                                      backoff_.delayFor(source, now), std::move(observer));
    // Admitting one handshake may push out others; their ids come back here and their connections
    // are abandoned.
    for (const std::uint64_t dropped : admission_.admit(id, source)) drop(dropped);
    // The table holds weak references, so it does not keep alive a connection that its owner has
    // released.
    pending_[id] = connection;
    deliver(std::move(connection));
  }

  // Does not touch the admission record, which the callers have already settled. An id whose
  // handshake has ended in the meantime is no longer in the table and is ignored.
  void drop(std::uint64_t id) {
    const auto found = pending_.find(id);
    if (found == pending_.end()) return;
    if (auto connection = found->second.lock()) connection->abandon("Dropped to make room for other handshakes");
    pending_.erase(found);
  }

  // May run for an id that was already dropped, in which case erasing it changes nothing. Success
  // and rejection are recorded against the source; other outcomes count neither way, and neither
  // does a rejection after cancel.
  void handshakeEnded(std::uint64_t id, const std::string& source, HandshakeOutcome outcome) {
    admission_.remove(id);
    pending_.erase(id);
    if (outcome == HandshakeOutcome::succeeded) backoff_.recordSuccess(source, secondsNow());
    if (outcome == HandshakeOutcome::rejected && !cancelled_) {
      backoff_.recordFailure(source, secondsNow());
      armReportTimer();
    }
  }

  void armReportTimer() {
    const auto next = backoff_.nextReportTime();
    if (!next) return;
    // Setting a new expiry aborts the previous wait, whose handler then returns on its error, so
    // one wait is active at a time. A report time already past gives a zero delay.
    reportTimer_.expires_after(toDuration(*next - secondsNow()));
    reportTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec || self->cancelled_) return;
      for (auto& report : self->backoff_.takeDueReports(self->secondsNow())) {
        if (self->options_.onPairingRejected) {
          self->onQueue([callback = self->options_.onPairingRejected, report] {
            callback(report.source, report.failures);
          });
        }
      }
      self->armReportTimer();
    });
  }

  static std::string sourceOf(const TcpSocket& socket) {
    boost::system::error_code ec;
    auto address = socket.remote_endpoint(ec).address();
    // The peer may already be gone, leaving no address to read. Such sockets share this one name
    // in the admission and backoff records.
    if (ec) return "unknown";
    // IPv4 phones reach the dual-stack socket as mapped addresses.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      // Converted to plain IPv4 so that a phone has the same name whichever kind of socket it
      // reached. The check above is needed because the conversion throws for an address that is
      // not mapped.
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address.to_string();
  }

  static double secondsNow() {
    // The steady clock is unaffected by changes to the system time, so backoff delays and report
    // times do not jump.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  static std::chrono::steady_clock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 0));
  }

  void deliver(ConnectionPtr connection) {
    onQueue([weak = weak_from_this(), connection = std::move(connection)] {
      auto self = weak.lock();
      // Checked when the task runs, as cancel may have come while it was queued. The connection is
      // then not handed over, and the reference held by the task goes away with it.
      if (!self || self->cancelled_) return;
      ConnectionHandler handler;
      {
        std::lock_guard lock(self->mutex_);
        handler = self->connectionHandler_;
      }
      if (handler) handler(connection);
    });
  }

  // Unlike deliver, this does not check the cancelled flag, since the cancelled state itself has
  // to get through.
  void report(ListenerState state) {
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

  void onQueue(std::function<void()> task) {
    base::QueuePtr queue;
    {
      std::lock_guard lock(mutex_);
      queue = queue_;
    }
    // Without a queue the task is dropped, so a listener cancelled before start reports nothing.
    if (queue) queue->async(std::move(task));
  }

  // Held by reference, so the io_context must outlive the listener.
  asio::io_context& io_;
  Strand strand_;
  Acceptor acceptor_;
  asio::steady_timer retryTimer_;
  asio::steady_timer reportTimer_;
  ListenerParameters parameters_;
  std::shared_ptr<TlsPskContext> context_;
  TlsListenerFactory::Options options_;
  // Touched only on the strand.
  HandshakeAdmission admission_;
  HandshakeBackoff backoff_;
  std::unordered_map<std::uint64_t, std::weak_ptr<TlsConnection>> pending_;
  std::uint64_t lastID_ = 0;
  std::unique_ptr<AvahiAdvertiser> advertiser_;
  std::atomic<bool> cancelled_{false};

  std::mutex mutex_;
  StateHandler stateHandler_;
  ConnectionHandler connectionHandler_;
  base::QueuePtr queue_;
};

}  // namespace

// Raises the soft limit on open files to the hard limit, which needs no privilege: with 1024 and
// 4096, the process may then open 4096. Each connection takes a descriptor. If the change fails,
// the old limit stays.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

TlsListenerFactory::TlsListenerFactory(AsioRuntime& runtime) : TlsListenerFactory(runtime, Options{}) {}

TlsListenerFactory::TlsListenerFactory(AsioRuntime& runtime, Options options)
    : runtime_(runtime), options_(std::move(options)) {}

std::variant<ListenerPtr, NetworkError> TlsListenerFactory::makeListener(const ListenerParameters& parameters) {
  // An empty key or identity is refused before any TLS context is built, because the handshake has
  // no other way to authenticate a phone.
  if (parameters.presharedKey.empty() || parameters.pskIdentity.empty()) {
    return NetworkError{false, "No pre-shared key for the TLS listener"};
  }
  try {
    auto context =
        std::make_shared<TlsPskContext>(TlsPskContext::Role::server, parameters.presharedKey, parameters.pskIdentity);
    auto& io = *static_cast<asio::io_context*>(runtime_.poolContext());
    return ListenerPtr(std::make_shared<TlsListener>(io, parameters, std::move(context), options_));
  } catch (const std::exception& error) {
    return NetworkError{false, error.what()};
  }
}

}  // namespace corvane::platform::net
