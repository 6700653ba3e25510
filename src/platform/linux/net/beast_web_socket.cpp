/*
 * Runs WebSocket client connections over plain TCP or TLS with Boost.Beast. The factory parses the
 * URL and wraps a BeastTask in a TaskHandle; resume then starts a chain of resolve, connect, TLS
 * handshake where needed, and upgrade. Receives and sends asked for earlier wait until the socket
 * is open. Connection state is touched on the task's strand, while results go out through the
 * owner's queue. Errors arrive in fail and cancellation in cancel, and both use end to settle what
 * is outstanding and mark the task as finished.
 */
#include "platform/linux/net/beast_web_socket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <mutex>

#include "platform/linux/asio/asio_runtime.hpp"

namespace corvane::platform::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::optional<WebSocketURL> parseWebSocketURL(std::string_view url) {
  WebSocketURL out;
  std::string_view rest;
  auto startsWithNoCase = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  if (startsWithNoCase("wss://")) {
    out.secure = true;
    rest = url.substr(6);
  } else if (startsWithNoCase("ws://")) {
    rest = url.substr(5);
  } else {
    return std::nullopt;
  }
  const auto authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view target = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no credentials in URLs
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets are left out for the resolver but stay in hostHeader: "[::1]:9000" gives host
    // "::1" and header "[::1]:9000".
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The length test comes first, so std::stoul sees at most five digits and cannot throw for
  // overflow.
  if (!port.empty() && (port.size() > 5 || std::stoul(std::string(port)) > 65535 || std::stoul(std::string(port)) == 0)) {
    return std::nullopt;
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.secure ? "443" : "80") : std::string(port);
  out.target = target.empty() ? "/" : std::string(target);
  if (out.target.front() == '?') out.target.insert(0, "/");
  out.hostHeader = std::string(authority);
  return out;
}

namespace {

// Errors from OpenSSL, such as a refused certificate, and from the TLS stream layer are flagged as
// TLS errors; the rest count as network errors.
NetworkError errorFrom(const beast::error_code& ec) {
  const bool isTls = ec.category() == asio::error::get_ssl_category() ||
                     ec.category() == asio::ssl::error::get_stream_category();
  return NetworkError{isTls, ec.message()};
}

struct PendingWrite {
  bool isText = false;
  std::string text;
  base::SharedBuffer data;
  WebSocketTask::SendHandler handler;
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using SecureStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One connection, with Stream choosing plain or TLS. The strand runs its handlers one after
// another, so the strand state needs no lock, and code that touches it must be posted there.
// Pending operations hold a shared_ptr to the task, so it has to be made by make_shared and lives
// until they finish.
template <class Stream>
class BeastTask final : public WebSocketTask, public std::enable_shared_from_this<BeastTask<Stream>> {
 public:
  // `keepAlive` holds what the stream refers to (the TLS context) for as long
  // as the task's operations may run.
  template <class... StreamArgs>
  BeastTask(asio::io_context& io, std::shared_ptr<void> keepAlive, WebSocketRequest request, WebSocketURL url,
            base::QueuePtr queue, StreamArgs&&... streamArgs)
      : keepAlive_(std::move(keepAlive)),
        strand_(asio::make_strand(io)),
        resolver_(strand_),
        stream_(strand_, std::forward<StreamArgs>(streamArgs)...),
        request_(std::move(request)),
        url_(std::move(url)),
        queue_(std::move(queue)) {}

  ~BeastTask() override {
    // Released with sends still queued: their senders hear that they failed.
    for (auto& write : writes_) {
      if (write.handler) {
        queue_->async([handler = std::move(write.handler)] { handler(NetworkError{false, "Socket is not connected"}); });
      }
    }
  }

  void setEvents(Events events) override {
    std::lock_guard guard(eventsLock_);
    events_ = std::move(events);
  }

  void resume() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->doResolve(); });
  }

  // Asks for one message; reading starts only on request, so unread messages wait in the
  // connection. There is a single handler slot, so the next receive belongs after the previous
  // result.
  void receive(ReceiveHandler handler) override {
    asio::post(strand_, [self = this->shared_from_this(), handler = std::move(handler)]() mutable {
      if (self->ended_) {
        self->postToQueue([handler = std::move(handler)] { handler(NetworkError{false, "Socket is not connected"}); });
        return;
      }
      self->receiveHandler_ = std::move(handler);
      if (self->open_) self->doRead();
    });
  }

  void sendText(std::string text, SendHandler handler) override {
    enqueue(PendingWrite{true, std::move(text), {}, std::move(handler)});
  }

  void sendBinary(base::SharedBuffer data, SendHandler handler) override {
    enqueue(PendingWrite{false, {}, std::move(data), std::move(handler)});
  }

  // Pings carry no payload, so pongs are matched to handlers by order, oldest first. Beast
  // processes control frames while a read is running, so a pong is noticed only while a receive is
  // outstanding.
  void sendPing(SendHandler onPong) override {
    asio::post(strand_, [self = this->shared_from_this(), onPong = std::move(onPong)]() mutable {
      if (self->ended_ || !self->open_) {
        self->postToQueue([onPong = std::move(onPong)] { onPong(NetworkError{false, "Socket is not connected"}); });
        return;
      }
      self->pongHandlers_.push_back(std::move(onPong));
      self->stream_.async_ping({}, [task = self](beast::error_code ec) {
        // The queue may be empty here because end() has already failed and cleared the waiting
        // handlers.
        if (ec && !task->pongHandlers_.empty()) {
          auto handler = std::move(task->pongHandlers_.front());
          task->pongHandlers_.pop_front();
          task->postToQueue([handler = std::move(handler), error = errorFrom(ec)] { handler(error); });
        }
      });
    });
  }

  // The events are dropped at once, on the caller's thread, so no onClose or onComplete is posted
  // for the cancellation. Outstanding handlers fail with "cancelled" before the close handshake
  // begins. A socket that is not open yet has nothing to say goodbye to and is closed directly.
  void cancel(std::uint16_t code, std::string reason) override {
    setEvents({});
    asio::post(strand_, [self = this->shared_from_this(), code, reason = std::move(reason)] {
      if (self->ended_) return;
      const bool wasOpen = self->open_ && !self->closing_;
      self->end(NetworkError{false, "cancelled"}, false);
      if (wasOpen) {
        // The close handshake is bounded by the stream's handshake timeout.
        self->closing_ = true;
        websocket::close_reason closeReason(code);
        // A control frame carries 125 bytes, two of them the close code, so the reason has room
        // for 123; a 200-byte reason is cut to fit.
        const std::string_view text = std::string_view(reason).substr(0, closeReason.reason.max_size());
        closeReason.reason.assign(text.data(), text.size());
        self->stream_.async_close(closeReason, [self](beast::error_code) { self->closeLowest(); });
      } else {
        self->closeLowest();
      }
    });
  }

 private:
  // Owner code runs on its own queue and not on the strand, so a slow handler does not hold up the
  // connection.
  void postToQueue(std::function<void()> task) { queue_->async(std::move(task)); }

  // Returns a copy, so the lock is not held while a callback is posted.
  Events events() {
    std::lock_guard guard(eventsLock_);
    return events_;
  }

  // Beast allows one message write at a time, so sends line up in writes_ and the completion of
  // one starts the next. Before the socket is open they just wait.
  void enqueue(PendingWrite write) {
    asio::post(strand_, [self = this->shared_from_this(), write = std::move(write)]() mutable {
      if (self->ended_) {
        self->postToQueue([handler = std::move(write.handler)] {
          if (handler) handler(NetworkError{false, "Socket is not connected"});
        });
        return;
      }
      self->writes_.push_back(std::move(write));
      if (self->open_ && !self->writing_) self->doWrite();
    });
  }

  void doResolve() {
    if (ended_) return;
    // This deadline runs on through connect and the TLS handshake. With a timeout of 10 seconds, a
    // resolve that took 3 leaves 7 for the other two.
    beast::get_lowest_layer(stream_).expires_after(
        std::chrono::milliseconds(static_cast<long>(request_.connectTimeoutSeconds * 1000)));
    resolver_.async_resolve(url_.host, url_.port,
                            [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                              // A cancel can run on the strand between two steps. The steps of the
                              // chain check ended_ before anything else, so a finished task
                              // neither goes on nor reports twice.
                              if (self->ended_) return;
                              if (ec) return self->fail(ec);
                              beast::get_lowest_layer(self->stream_)
                                  .async_connect(results, [self](beast::error_code ec2, const tcp::endpoint&) {
                                    if (self->ended_) return;
                                    if (ec2) return self->fail(ec2);
                                    self->afterConnect();
                                  });
                            });
  }

  void afterConnect() {
    // A compile-time choice, because the TLS calls below do not exist on the plain stream.
    if constexpr (std::is_same_v<Stream, SecureStream>) {
      auto& ssl = stream_.next_layer();
      // SNI, and the certificate must name the host we asked for.
      if (!SSL_set_tlsext_host_name(ssl.native_handle(), url_.host.c_str())) {
        return fail(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
      }
      ssl.set_verify_callback(asio::ssl::host_name_verification(url_.host));
      ssl.async_handshake(asio::ssl::stream_base::client, [self = this->shared_from_this()](beast::error_code ec) {
        if (self->ended_) return;
        if (ec) return self->fail(ec);
        self->upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    // Must be switched off here, or the connect deadline would later cut an open socket. From now
    // on the WebSocket layer's own timeouts apply, and the upgrade gets a full
    // connectTimeoutSeconds again.
    beast::get_lowest_layer(stream_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::milliseconds(static_cast<long>(request_.connectTimeoutSeconds * 1000));
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    stream_.set_option(timeouts);
    stream_.read_message_max(request_.maxMessageSize);
    stream_.auto_fragment(false);
    // The request's headers are set after the default user agent, so a User-Agent among them
    // replaces it.
    stream_.set_option(websocket::stream_base::decorator([headers = request_.headers](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "corvane-helper");
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    // The stream stores this callback and is itself a member of the task; a shared_ptr here would
    // form a cycle and the task would never be freed.
    stream_.control_callback([weak = this->weak_from_this()](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      if (!self || kind != websocket::frame_type::pong || self->pongHandlers_.empty()) return;
      auto handler = std::move(self->pongHandlers_.front());
      self->pongHandlers_.pop_front();
      self->postToQueue([handler = std::move(handler)] { handler(std::nullopt); });
    });
    stream_.async_handshake(url_.hostHeader, url_.target, [self = this->shared_from_this()](beast::error_code ec) {
      if (self->ended_) return;
      if (ec) return self->fail(ec);
      self->open_ = true;
      if (auto onOpen = self->events().onOpen) self->postToQueue(onOpen);
      if (self->receiveHandler_) self->doRead();
      if (!self->writes_.empty()) self->doWrite();
    });
  }

  void doRead() {
    // Beast allows one read at a time; a receive during a running read only supplies the handler
    // for it.
    if (reading_ || ended_) return;
    reading_ = true;
    // Every operation holds the task: the stream (with its TLS state) must
    // outlive the operations running inside it on the strand. The handle
    // the owner holds cancels on release, which ends them.
    stream_.async_read(readBuffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->reading_ = false;
      if (self->ended_) return;
      if (ec) return self->fail(ec);
      WebSocketMessage message;
      message.isText = self->stream_.got_text();
      const auto data = self->readBuffer_.data();
      message.data = base::SharedBuffer::copyOf(
          std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
      // The message has been copied out, so the buffer can be emptied. This must come before the
      // shrink, which can only release space that holds no data.
      self->readBuffer_.consume(self->readBuffer_.size());
      // A large message's buffer is not kept for the idle socket's lifetime.
      if (self->readBuffer_.capacity() > 64 * 1024) self->readBuffer_.shrink_to_fit();
      auto handler = std::move(self->receiveHandler_);
      // A moved-from handler need not test as empty, so it is cleared by hand; otherwise end()
      // might call it again.
      self->receiveHandler_ = nullptr;
      if (handler) self->postToQueue([handler = std::move(handler), message = std::move(message)] { handler(message); });
    });
  }

  void doWrite() {
    if (writing_ || writes_.empty() || ended_) return;
    writing_ = true;
    // The entry stays at the front of the queue until the write completes, since its handler is
    // still needed; only the text is moved out.
    auto& write = writes_.front();
    stream_.text(write.isText);
    // The operation owns the bytes it writes: Beast may hold a suspended
    // write past the task's own lifetime.
    std::shared_ptr<const void> owner;
    asio::const_buffer bytes;
    if (write.isText) {
      // The string lives on the heap so that its address stays the same while `owner` is copied
      // and moved along with the completion handler.
      auto text = std::make_shared<const std::string>(std::move(write.text));
      bytes = asio::buffer(*text);
      owner = std::move(text);
    } else {
      bytes = asio::buffer(write.data.data(), write.data.size());
      owner = write.data.owner();
    }
    auto done = [self = this->shared_from_this(), owner](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (self->writes_.empty()) return;
      // The sender gets the error of its own write first, and then fail ends the connection for
      // the others. If the task has already ended, both fail and doWrite return at once.
      auto handler = std::move(self->writes_.front().handler);
      self->writes_.pop_front();
      if (handler) {
        self->postToQueue([handler = std::move(handler), error = ec ? std::optional(errorFrom(ec)) : std::nullopt] {
          handler(error);
        });
      }
      if (ec) return self->fail(ec);
      self->doWrite();
    };
    stream_.async_write(bytes, std::move(done));
  }

  // The first failure decides the outcome: a lost connection can fail both the read and the write,
  // but the second finds ended_ set. A close by the peer counts as a normal end, with onClose
  // followed by onComplete without an error; other errors are passed to onComplete.
  void fail(const beast::error_code& ec) {
    if (ended_) return;
    if (ec == websocket::error::closed) {
      const auto& reason = stream_.reason();
      const auto code = static_cast<std::uint16_t>(reason.code);
      std::optional<std::string> text;
      if (!reason.reason.empty()) text = std::string(reason.reason.data(), reason.reason.size());
      if (auto onClose = events().onClose) postToQueue([onClose, code, text] { onClose(code, text); });
      end(NetworkError{false, "Socket is not connected"}, true, std::nullopt);
    } else {
      end(errorFrom(ec), true, errorFrom(ec));
    }
    closeLowest();
  }

  // Fails everything outstanding with `error` and, when `report`, ends with
  // onComplete(completion).
  void end(NetworkError error, bool report, std::optional<NetworkError> completion = std::nullopt) {
    // Set first and never cleared, so completions that arrive later find the task finished.
    ended_ = true;
    if (receiveHandler_) {
      auto handler = std::move(receiveHandler_);
      receiveHandler_ = nullptr;
      postToQueue([handler = std::move(handler), error] { handler(error); });
    }
    // The write in flight completes through its own handler.
    const std::size_t keep = writing_ ? 1 : 0;
    // With three sends queued and the first in flight, the third and second fail here, and the
    // first stays for the completion in doWrite, which pops the front entry.
    while (writes_.size() > keep) {
      auto handler = std::move(writes_.back().handler);
      writes_.pop_back();
      if (handler) postToQueue([handler = std::move(handler), error] { handler(error); });
    }
    for (auto& handler : pongHandlers_) postToQueue([handler = std::move(handler), error] { handler(error); });
    pongHandlers_.clear();
    if (report) {
      if (auto onComplete = events().onComplete) postToQueue([onComplete, completion] { onComplete(completion); });
    }
    // Releases whatever the callbacks captured, even if the task itself lives on for pending
    // operations.
    setEvents({});
  }

  // Makes pending operations finish with an error, which lets go of their hold on the task. The
  // shutdown error is ignored because the socket may never have been connected.
  void closeLowest() {
    resolver_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }

  // Declared before stream_ and therefore destroyed after it, so the TLS context outlives the
  // stream. strand_ must likewise come before the resolver and the stream built on it.
  std::shared_ptr<void> keepAlive_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  Stream stream_;
  WebSocketRequest request_;
  WebSocketURL url_;
  base::QueuePtr queue_;

  std::mutex eventsLock_;
  Events events_;

  // Strand state.
  bool open_ = false;
  bool ended_ = false;
  bool closing_ = false;
  bool reading_ = false;
  bool writing_ = false;
  ReceiveHandler receiveHandler_;
  beast::flat_buffer readBuffer_;
  // While writing_ is set, the front entry is the one being written.
  std::deque<PendingWrite> writes_;
  std::deque<SendHandler> pongHandlers_;
};

// What the owner holds. Releasing it cancels the connection, whose pending
// operations then end on the strand and release the task there, so the
// stream is never destroyed under an operation or on another thread.
class TaskHandle final : public WebSocketTask {
 public:
  explicit TaskHandle(WebSocketTaskPtr task) : task_(std::move(task)) {}
  // 1000 is the code for a normal closure. After an explicit cancel or a failure this second
  // cancel finds ended_ set and does nothing.
  ~TaskHandle() override { task_->cancel(1000, {}); }

  void setEvents(Events events) override { task_->setEvents(std::move(events)); }
  void resume() override { task_->resume(); }
  void receive(ReceiveHandler handler) override { task_->receive(std::move(handler)); }
  void sendText(std::string text, SendHandler handler) override { task_->sendText(std::move(text), std::move(handler)); }
  void sendBinary(base::SharedBuffer data, SendHandler handler) override {
    task_->sendBinary(std::move(data), std::move(handler));
  }
  void sendPing(SendHandler onPong) override { task_->sendPing(std::move(onPong)); }
  void cancel(std::uint16_t code, std::string reason) override { task_->cancel(code, std::move(reason)); }

 private:
  WebSocketTaskPtr task_;
};

}  // namespace

struct BeastWebSocketFactory::Impl {
  asio::io_context* io = nullptr;
  std::mutex lock;
  std::shared_ptr<asio::ssl::context> tls;  // made on first wss:// use

  // Built once and shared by the secure tasks, under the lock because callers may be on different
  // threads. `tls` is assigned only when setup is complete, so after an exception the next call
  // starts afresh.
  std::shared_ptr<asio::ssl::context> tlsContext() {
    std::lock_guard guard(lock);
    if (tls) return tls;
    try {
      auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      context->set_default_verify_paths();
      // Makes a failed certificate check abort the handshake; the host name check set in
      // afterConnect relies on this mode.
      context->set_verify_mode(asio::ssl::verify_peer);
      SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
      tls = std::move(context);
    } catch (const std::exception&) {
      return nullptr;
    }
    return tls;
  }
};

BeastWebSocketFactory::BeastWebSocketFactory(AsioRuntime& runtime) : impl_(std::make_unique<Impl>()) {
  // The pointer is not owned, so the runtime must outlive the factory and its tasks.
  impl_->io = static_cast<asio::io_context*>(runtime.poolContext());
}

BeastWebSocketFactory::~BeastWebSocketFactory() = default;

// Returns null for a URL that does not parse, a TLS context that cannot be made or an exception
// during construction. Nothing touches the network until resume is called.
WebSocketTaskPtr BeastWebSocketFactory::makeWebSocketTask(WebSocketRequest request, base::QueuePtr queue) {
  auto url = parseWebSocketURL(request.url);
  if (!url) return nullptr;
  try {
    if (url->secure) {
      auto context = impl_->tlsContext();
      if (!context) return nullptr;
      // The context is passed twice: as the shared pointer that keeps it alive and as the
      // reference the TLS stream is built from.
      return std::make_shared<TaskHandle>(std::make_shared<BeastTask<SecureStream>>(
          *impl_->io, context, std::move(request), std::move(*url), std::move(queue), *context));
    }
    return std::make_shared<TaskHandle>(std::make_shared<BeastTask<PlainStream>>(
        *impl_->io, nullptr, std::move(request), std::move(*url), std::move(queue)));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace corvane::platform::net
