#include "platform/linux/net/tls_listener.hpp"

#include <atomic>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>

#include "platform/linux/asio/asio_runtime.hpp"
#include "platform/linux/net/avahi_advertiser.hpp"
#include "platform/linux/net/tls_socket.hpp"

namespace corvane::platform::net {

namespace {

using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, Strand>;

class TlsListener final : public Listener, public std::enable_shared_from_this<TlsListener> {
 public:
  TlsListener(asio::io_context& io, ListenerParameters parameters, std::shared_ptr<TlsPskContext> context,
              TlsListenerFactory::Options options)
      : io_(io),
        strand_(asio::make_strand(io)),
        acceptor_(strand_),
        retryTimer_(strand_),
        parameters_(std::move(parameters)),
        context_(std::move(context)),
        options_(options) {}

  void setStateHandler(StateHandler handler) override {
    std::lock_guard lock(mutex_);
    stateHandler_ = std::move(handler);
  }

  void setNewConnectionHandler(ConnectionHandler handler) override {
    std::lock_guard lock(mutex_);
    connectionHandler_ = std::move(handler);
  }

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
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(strand_, [self = shared_from_this(), closed] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      self->retryTimer_.cancel();
      self->advertiser_.reset();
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
    if (cancelled_) return;
    boost::system::error_code ec;
    const std::uint16_t port = parameters_.port.value_or(0);
    // Dual-stack where IPv6 exists, so IPv4 phones reach the same socket.
    asio::ip::address address = asio::ip::address_v6::any();
    acceptor_.open(asio::ip::tcp::v6(), ec);
    if (!ec) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
      ec.clear();
    } else {
      ec.clear();
      address = asio::ip::address_v4::any();
      acceptor_.open(asio::ip::tcp::v4(), ec);
    }
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind({address, port}, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    std::uint16_t boundPort = 0;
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
    acceptor_.async_accept(asio::make_strand(io_), [weak = weak_from_this()](const boost::system::error_code& ec,
                                                                            TcpSocket socket) {
      auto self = weak.lock();
      if (!self || self->cancelled_ || ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors or a connection aborted while queued: pause
        // briefly instead of spinning, then go on accepting.
        self->retryTimer_.expires_after(std::chrono::milliseconds(100));
        self->retryTimer_.async_wait([weak](const boost::system::error_code& waitError) {
          auto listener = weak.lock();
          if (listener && !waitError && !listener->cancelled_) listener->accept();
        });
        return;
      }
      auto connection =
          std::make_shared<TlsConnection>(std::move(socket), self->context_, self->options_.handshakeTimeoutSeconds);
      self->deliver(std::move(connection));
      self->accept();
    });
  }

  void deliver(ConnectionPtr connection) {
    onQueue([weak = weak_from_this(), connection = std::move(connection)] {
      auto self = weak.lock();
      if (!self || self->cancelled_) return;
      ConnectionHandler handler;
      {
        std::lock_guard lock(self->mutex_);
        handler = self->connectionHandler_;
      }
      if (handler) handler(connection);
    });
  }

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
    if (queue) queue->async(std::move(task));
  }

  asio::io_context& io_;
  Strand strand_;
  Acceptor acceptor_;
  asio::steady_timer retryTimer_;
  ListenerParameters parameters_;
  std::shared_ptr<TlsPskContext> context_;
  TlsListenerFactory::Options options_;
  std::unique_ptr<AvahiAdvertiser> advertiser_;
  std::atomic<bool> cancelled_{false};

  std::mutex mutex_;
  StateHandler stateHandler_;
  ConnectionHandler connectionHandler_;
  base::QueuePtr queue_;
};

}  // namespace

TlsListenerFactory::TlsListenerFactory(AsioRuntime& runtime) : TlsListenerFactory(runtime, Options{}) {}

TlsListenerFactory::TlsListenerFactory(AsioRuntime& runtime, Options options)
    : runtime_(runtime), options_(options) {}

std::variant<ListenerPtr, NetworkError> TlsListenerFactory::makeListener(const ListenerParameters& parameters) {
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
