/*
 * Pairs phones with helpers in rooms and passes binary WebSocket messages between them. A
 * connection goes from accept() through an optional TLS handshake and the HTTP upgrade in Socket
 * to attach(), which installs the callbacks for its kind. A phone's arrival is announced on the
 * helper's control socket; the helper then opens a second socket with the announced sid, and after
 * "ready" forward() carries data both ways. Rooms, sessions and counters have no locks, because
 * the handlers run in one io_context. start() must succeed before run(), and sweep() removes idle,
 * stalled and unpaired peers once a second.
 */
#include "relay_server.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <unordered_map>

namespace corvane::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kCloseNormal = 1000;
constexpr std::uint16_t kCloseGoingAway = 1001;
constexpr std::uint16_t kClosePolicy = 1008;
// The WebSocket standard leaves the codes from 4000 to 4999 to applications; the ones above are
// standard codes.
constexpr std::uint16_t kCloseAuthFailed = 4001;
constexpr std::uint16_t kCloseMacOffline = 4004;
constexpr std::uint16_t kCloseReplaced = 4009;
constexpr std::uint16_t kCloseUnknownSession = 4404;
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
constexpr std::size_t kSessionIDLength = 20;

using TokenHash = std::array<unsigned char, 32>;

// Rooms keep and compare this digest instead of the token itself, and its fixed length lets
// sameHash work on tokens of different sizes. A failed digest gives nullopt, which the callers
// treat like a connection that sent no token.
std::optional<TokenHash> hashToken(std::string_view token) {
  TokenHash hash{};
  unsigned int length = 0;
  if (EVP_Digest(token.data(), token.size(), hash.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    return std::nullopt;
  }
  return hash;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so the time of an answer does not
// tell how much of a hash matched.
bool sameHash(const TokenHash& a, const TokenHash& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

// Uppercase hex digits are refused, so a room has a single spelling as a key of the rooms map.
bool isRoomID(std::string_view room) {
  if (room.size() != 64) return false;
  for (char c : room) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string newSessionID() {
  // Characters that are easily mistaken for one another, such as I, O, 0, 1 and l, are left out.
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789abcdefghijkmnpqrstuvwxyz";
  std::array<unsigned char, kSessionIDLength> random{};
  RAND_bytes(random.data(), static_cast<int>(random.size()));
  std::string sid;
  // 55 symbols; the small bias of the modulo does not matter for an ID that
  // only has to be unique within its room.
  for (unsigned char byte : random) sid += kAlphabet[byte % kAlphabet.size()];
  return sid;
}

// The value of `key` in a query string; nullopt when absent. Values the relay
// reads are plain tokens; anything percent-encoded is taken literally and
// then fails the equality checks.
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  // For the key "sid" in "role=video&sid=ab", the first item does not match, the query shrinks to
  // "sid=ab" and the result is "ab". When a key is repeated the first one wins, and a key without
  // "=" gives an empty string rather than nullopt.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const auto eq = item.find('=');
    if (item.substr(0, eq) == key) return std::string(eq == std::string_view::npos ? "" : item.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return std::nullopt;
}

enum class EndpointKind { macControl, macSession, phone };

struct Endpoint {
  EndpointKind kind;
  std::string room;
  std::string sid;   // macSession
  std::string role;  // macSession, phone
  // Left empty by parseEndpoint; route() fills it from the Authorization header.
  std::optional<TokenHash> tokenHash;
};

// Maps a request target to one of three kinds of socket, or to nullopt, which route() answers with
// 404. The slash that ends a prefix keeps the kinds apart: "/ws/mac-session/..." does not start
// with "/ws/mac/", so the order of the tests does not matter.
std::optional<Endpoint> parseEndpoint(std::string_view target) {
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  auto roomAfter = [&](std::string_view prefix) -> std::optional<std::string> {
    if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
    const auto room = path.substr(prefix.size());
    if (!isRoomID(room)) return std::nullopt;
    return std::string(room);
  };
  auto roleOf = [&]() -> std::optional<std::string> {
    auto role = queryValue(query, "role");
    // An absent role is an empty optional, which is unequal to both strings, so it is refused here
    // as well.
    if (role != "control" && role != "video") return std::nullopt;
    return role;
  };
  if (auto room = roomAfter("/ws/mac/")) return Endpoint{EndpointKind::macControl, *room, {}, {}, {}};
  if (auto room = roomAfter("/ws/mac-session/")) {
    auto sid = queryValue(query, "sid");
    auto role = roleOf();
    if (!sid || sid->empty() || sid->size() > 128 || !role) return std::nullopt;
    return Endpoint{EndpointKind::macSession, *room, *sid, *role, {}};
  }
  if (auto room = roomAfter("/ws/phone/")) {
    auto role = roleOf();
    if (!role) return std::nullopt;
    return Endpoint{EndpointKind::phone, *room, {}, *role, {}};
  }
  return std::nullopt;
}

// One accepted WebSocket as the relay logic sees it.
class Peer {
 public:
  virtual ~Peer() = default;

  virtual void sendText(std::string text) = 0;
  // The buffer is shared, so a forwarded message is queued for the other side without another
  // copy.
  virtual void sendBinary(std::shared_ptr<const std::string> data) = 0;
  // A close handshake with code and reason; the socket ends after it.
  virtual void close(std::uint16_t code, std::string reason) = 0;
  // Ends the socket at once (a reader that does not keep up, an idle peer).
  virtual void cutOff() = 0;
  virtual void pauseReading() = 0;
  // Answers a text "ping" only when nothing waits to be written: clients
  // ignore the answer, and a client that pings without reading must not
  // make the relay queue answers for it.
  void answerPing() {
    if (queuedBytes == 0) sendText("pong");
  }
  virtual void resumeReading() = 0;

  // Set by the attach functions after the upgrade. finish() clears these callbacks, which also
  // releases what they captured.
  std::function<void(std::shared_ptr<const std::string> data, bool isText)> onMessage;
  std::function<void()> onEnded;    // once
  std::function<void()> onDrained;  // the queue fell to half after exceeding the high water

  // Payload bytes accepted for sending and not yet written, including the message being written
  // now. forward() compares it with the high-water mark, enqueue() with the hard limit.
  std::size_t queuedBytes = 0;
  // Also moved forward by WebSocket control frames, not just by messages; sweep() measures
  // idleness from it.
  Clock::time_point lastReceived = Clock::now();
  // Has a meaning only while writing is true; sweep() uses it to find a write that makes no
  // progress.
  Clock::time_point writeStarted{};
  bool writing = false;
  bool ended = false;
};

using PeerPtr = std::shared_ptr<Peer>;

}  // namespace

// The state behind RelayServer. It is owned through a shared_ptr so that handlers and sockets can
// hold it weakly and find out when the relay is gone.
struct RelayServer::Impl : std::enable_shared_from_this<RelayServer::Impl> {
  // One phone connection and the helper socket that answers it. mac stays null until the helper
  // connects with this sid, and createdAt starts the time it has for that.
  struct Session {
    std::string sid;
    std::string role;
    PeerPtr phone;
    PeerPtr mac;
    Clock::time_point createdAt = Clock::now();
  };
  // Holds the token hash of the helper that created it. mac is that helper's control socket, not a
  // data socket; it can be null while running sessions keep the room in place.
  struct Room {
    TokenHash tokenHash{};
    PeerPtr mac;
    std::map<std::string, std::shared_ptr<Session>> sessions;
  };

  explicit Impl(RelayOptions o) : options(std::move(o)), acceptor(io), sweepTimer(io), signals(io, SIGINT, SIGTERM) {}

  RelayOptions options;
  // The hint of 1 tells Asio that a single thread runs this context, which is also what lets the
  // members below go without locks.
  asio::io_context io{1};
  tcp::acceptor acceptor;
  asio::steady_timer sweepTimer;
  asio::signal_set signals;
  std::unique_ptr<asio::ssl::context> tls;
  std::unordered_map<std::string, Room> rooms;
  std::unordered_map<std::string, std::size_t> connectionsPerAddress;
  std::size_t connections = 0;
  // Weak, so this list does not keep a finished socket alive; sweep() drops the dead entries.
  std::vector<std::weak_ptr<Peer>> peers;

  void accept();
  void sweep();
  void attach(const PeerPtr& peer, const Endpoint& endpoint);
  // An unknown room is not a reason to refuse, because its first helper creates it. attachMac()
  // compares the token again, since another helper may have created the room while the upgrade was
  // still running.
  bool refusesMac(const Endpoint& endpoint) const {
    if (!endpoint.tokenHash) return true;
    auto found = rooms.find(endpoint.room);
    return found != rooms.end() && !sameHash(found->second.tokenHash, *endpoint.tokenHash);
  }
  void attachMac(const PeerPtr& peer, const Endpoint& endpoint);
  void attachPhone(const PeerPtr& peer, const Endpoint& endpoint);
  void attachMacSession(const PeerPtr& peer, const Endpoint& endpoint);
  void forward(const PeerPtr& from, const PeerPtr& to, std::shared_ptr<const std::string> data);
  void endSession(const std::string& roomID, const std::string& sid, const PeerPtr& ended);
  void dropRoomIfEmpty(const std::string& roomID);
  // Undoes the counting in accept(). An address is erased when its count reaches zero, so the map
  // does not grow with addresses that have left.
  void release(const std::string& address) {
    --connections;
    auto it = connectionsPerAddress.find(address);
    if (it != connectionsPerAddress.end() && --it->second == 0) connectionsPerAddress.erase(it);
  }
};

namespace {

// One connection over plain TCP or TLS, from handshake to end. The handlers of pending operations
// hold a shared pointer to the socket, so it outlives them even when no room or session refers to
// it.
template <class Stream>
class Socket final : public Peer, public std::enable_shared_from_this<Socket<Stream>> {
 public:
  template <class... Args>
  Socket(std::weak_ptr<RelayServer::Impl> relay, std::string address, Args&&... args)
      : relay_(std::move(relay)), address_(std::move(address)), ws_(std::forward<Args>(args)...) {}

  // Kept apart from the constructor because shared_from_this() works only once a shared_ptr owns
  // the object.
  void start() {
    auto relay = relay_.lock();
    if (!relay) return;
    // One deadline covers the TLS handshake and the reading of the request together, so a client
    // that connects and stays silent is dropped. route() lifts it before the upgrade.
    beast::get_lowest_layer(ws_).expires_after(
        std::chrono::milliseconds(static_cast<long>(relay->options.handshakeSeconds * 1000)));
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                       [self = this->shared_from_this()](beast::error_code ec) {
                                         if (ec) return self->finish();
                                         self->readRequest();
                                       });
    } else {
      readRequest();
    }
  }

  void sendText(std::string text) override { enqueue(std::make_shared<const std::string>(std::move(text)), true); }
  void sendBinary(std::shared_ptr<const std::string> data) override { enqueue(std::move(data), false); }

  // closing_ is set before the handshake starts, so further sends and reads are ignored and a
  // second close does nothing. The socket counts as ended only when finish() runs, after the
  // handshake has completed or failed.
  void close(std::uint16_t code, std::string reason) override {
    if (ended || closing_) return;
    closing_ = true;
    paused_ = true;
    websocket::close_reason why(code);
    // A control frame holds at most 125 bytes and the code takes two of them, so a reason longer
    // than 123 bytes is shortened.
    why.reason.assign(reason.data(), std::min(reason.size(), why.reason.max_size()));
    ws_.async_close(why, [self = this->shared_from_this()](beast::error_code) { self->finish(); });
  }

  // Calls finish() directly instead of waiting for pending operations to fail. Their handlers
  // still arrive later with an error, and find ended already set.
  void cutOff() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    finish();
  }

  void pauseReading() override { paused_ = true; }
  void resumeReading() override {
    // Without the closing_ test, a drained queue on the other side could restart reads on a socket
    // that is already shutting down.
    if (!paused_ || closing_) return;
    paused_ = false;
    read();
  }

 private:
  void readRequest() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // An upgrade request has no body, so one that brings a body is treated as an error.
    parser_->body_limit(0);
    http::async_read(ws_.next_layer(), buffer_,
                     *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->finish();
                       self->route();
                     });
  }

  // Checks the request from the cheapest test on, then sets the limits and accepts the upgrade.
  // Refusals up to this point are plain HTTP answers; after the upgrade, attach() and its helpers
  // refuse with close codes instead.
  void route() {
    auto relay = relay_.lock();
    if (!relay) return finish();
    auto request = parser_->release();
    if (!websocket::is_upgrade(request)) return reject(http::status::bad_request);
    auto endpoint = parseEndpoint(std::string_view(request.target().data(), request.target().size()));
    if (!endpoint) return reject(http::status::not_found);
    const auto authorization = request[http::field::authorization];
    constexpr std::string_view kBearer = "Bearer ";
    const std::string_view header(authorization.data(), authorization.size());
    if (header.substr(0, kBearer.size()) == kBearer) endpoint->tokenHash = hashToken(header.substr(kBearer.size()));
    // Token problems of session sockets are answered on the open socket with
    // 4001, which clients map onto "authentication failed" rather than a
    // network error. A helper's control socket with a wrong token is refused
    // before the upgrade, so it never looks connected, not even briefly.
    const bool control = endpoint->kind == EndpointKind::macControl;
    if (control && relay->refusesMac(*endpoint)) return reject(http::status::forbidden);
    ws_.read_message_max(control ? relay->options.maxControlMessageBytes : relay->options.maxMessageBytes);
    // The library's idle timeout and pings are switched off because sweep() does that work from
    // lastReceived. The handshake timeout stays on and also limits how long a close handshake may
    // take.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::milliseconds(static_cast<long>(relay->options.handshakeSeconds * 1000));
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.auto_fragment(false);
    // Control frames are handled inside the WebSocket stream and do not reach the read handler, so
    // without this a peer that sends nothing but protocol pings would be cut off as idle. The
    // pointer is weak because the stream storing the callback belongs to this very socket.
    ws_.control_callback([weak = this->weak_from_this()](websocket::frame_type, beast::string_view) {
      if (auto self = weak.lock()) self->lastReceived = Clock::now();
    });
    // The deadline set in start() would otherwise still run and close the connection after the
    // upgrade.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.async_accept(request, [self = this->shared_from_this(), endpoint = *endpoint](beast::error_code ec) {
      if (ec) return self->finish();
      auto server = self->relay_.lock();
      if (!server) return self->finish();
      self->accepted_ = true;
      self->lastReceived = Clock::now();
      server->attach(self, endpoint);
      // attach() may have refused the peer and begun to close it, in which case no reading starts.
      if (!self->closing_ && !self->ended) self->read();
    });
  }

  // Answers with an HTTP status instead of an upgrade. The response is captured by the handler
  // because the write refers to it until it completes.
  void reject(http::status status) {
    auto response = std::make_shared<http::response<http::string_body>>(status, 11);
    response->set(http::field::connection, "close");
    response->prepare_payload();
    http::async_write(ws_.next_layer(), *response,
                      [self = this->shared_from_this(), response](beast::error_code, std::size_t) { self->cutOff(); });
  }

  // Keeps at most one read pending, as the WebSocket stream requires, which makes it harmless to
  // call from both the read handler and resumeReading().
  void read() {
    if (reading_ || paused_ || ended || closing_) return;
    reading_ = true;
    ws_.async_read(readBuffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->reading_ = false;
      if (ec) return self->finish();
      self->lastReceived = Clock::now();
      const auto bytes = self->readBuffer_.data();
      auto data = std::make_shared<const std::string>(static_cast<const char*>(bytes.data()), bytes.size());
      self->readBuffer_.consume(self->readBuffer_.size());
      // Gives memory back after a large message; otherwise a connection that once received several
      // megabytes would hold on to them while idle.
      if (self->readBuffer_.capacity() > 64 * 1024) self->readBuffer_.shrink_to_fit();
      const bool isText = self->ws_.got_text();
      if (self->onMessage) self->onMessage(std::move(data), isText);
      // The callback may have paused or closed this socket; read() checks that itself, which is
      // how pauseReading() takes effect.
      self->read();
    });
  }

  void enqueue(std::shared_ptr<const std::string> data, bool isText) {
    if (ended || closing_) return;
    // Back-pressure keeps forwarded frames under the high-water mark; what
    // still piles up beyond the hard limit (answers to a flood of pings from
    // a client that never reads) ends the socket instead of growing.
    auto relay = relay_.lock();
    // Cut off from the loop, not from here: the sender may be this socket's
    // own message handler.
    if (relay && queuedBytes + data->size() > relay->options.maxQueuedBytes) {
      // Set now rather than in cutOff(), so that sends arriving before the posted handler runs are
      // dropped.
      closing_ = true;
      paused_ = true;
      asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->cutOff(); });
      return;
    }
    queuedBytes += data->size();
    writes_.push_back({std::move(data), isText});
    write();
  }

  // The stream allows one write at a time, so messages wait in writes_ and the completion handler
  // starts the next one. Text or binary is set just before the write because the queue may hold
  // both.
  void write() {
    if (writing || writes_.empty() || ended) return;
    writing = true;
    writeStarted = Clock::now();
    ws_.text(writes_.front().isText);
    ws_.async_write(asio::buffer(*writes_.front().data),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing = false;
                      if (ec) return self->finish();
                      const std::size_t size = self->writes_.front().data->size();
                      self->writes_.pop_front();
                      auto relay = self->relay_.lock();
                      const std::size_t highWater = relay ? relay->options.queueHighWaterBytes : 0;
                      const bool wasAbove = self->queuedBytes > highWater;
                      self->queuedBytes -= size;
                      if (wasAbove || self->queuedBytes <= highWater / 2) {
                        // Resuming at half the mark rather than just below it keeps the sender
                        // from stopping and starting with each message.
                        if (self->queuedBytes <= highWater / 2 && self->onDrained) {
                          // Taken out of the member before the call, so one pause leads to one
                          // resume.
                          auto drained = std::move(self->onDrained);
                          self->onDrained = nullptr;
                          drained();
                        }
                      }
                      self->write();
                    });
  }

  // The common end of a socket, whether by error, close or cutOff(). The ended flag makes later
  // calls return at once, so the connection is released from the counters once and onEnded runs at
  // most once.
  void finish() {
    if (ended) return;
    ended = true;
    writes_.clear();
    queuedBytes = 0;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (auto relay = relay_.lock()) relay->release(address_);
    auto onEndedCallback = std::move(onEnded);
    onEnded = nullptr;
    onMessage = nullptr;
    onDrained = nullptr;
    // A socket that failed before the upgrade was never attached to a room, so nobody needs to be
    // told.
    if (accepted_ && onEndedCallback) onEndedCallback();
  }

  struct Write {
    std::shared_ptr<const std::string> data;
    bool isText;
  };

  std::weak_ptr<RelayServer::Impl> relay_;
  std::string address_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  beast::flat_buffer readBuffer_;
  std::deque<Write> writes_;
  bool reading_ = false;
  bool paused_ = false;
  bool closing_ = false;
  bool accepted_ = false;
};

}  // namespace

void RelayServer::Impl::accept() {
  // Held weakly: the io_context that keeps this handler is a member, so a
  // strong reference would keep the whole relay alive past its owner.
  acceptor.async_accept(io, [weak = weak_from_this()](beast::error_code ec, tcp::socket socket) {
    // Reported when the acceptor is closed or its wait cancelled. Other errors concern a single
    // connection, and accepting goes on below.
    if (ec == asio::error::operation_aborted) return;
    auto self = weak.lock();
    if (!self) return;
    if (!ec) {
      beast::error_code addressError;
      const auto remote = socket.remote_endpoint(addressError);
      // The peer may be gone already, and then its address cannot be read; such connections share
      // the count of "?".
      const std::string address = addressError ? std::string("?") : remote.address().to_string();
      auto& count = self->connectionsPerAddress[address];
      if (count >= self->options.maxConnectionsPerAddress || self->connections >= self->options.maxConnections) {
        // The lookup above created an entry for a new address. When the total limit refuses it,
        // nothing would later release that entry, so it is removed here.
        if (count == 0) self->connectionsPerAddress.erase(address);
        socket.close(addressError);
      } else {
        // Counted before the socket object starts, because its finish() calls release() however
        // early it fails.
        ++count;
        ++self->connections;
        socket.set_option(tcp::no_delay(true), addressError);
        if (self->tls) {
          auto peer = std::make_shared<Socket<beast::ssl_stream<beast::tcp_stream>>>(self, address, std::move(socket),
                                                                                      *self->tls);
          self->peers.push_back(peer);
          peer->start();
        } else {
          auto peer = std::make_shared<Socket<beast::tcp_stream>>(self, address, std::move(socket));
          self->peers.push_back(peer);
          peer->start();
        }
      }
    }
    self->accept();
  });
}

// Enforces the time limits that no single socket operation covers, then arms the timer for the
// next round. With one round a second, a limit can be exceeded by about that much before the peer
// is cut.
void RelayServer::Impl::sweep() {
  const auto now = Clock::now();
  const auto idle = std::chrono::milliseconds(static_cast<long>(options.idleSeconds * 1000));
  const auto stall = std::chrono::milliseconds(static_cast<long>(options.writeStallSeconds * 1000));
  std::vector<PeerPtr> cut;
  std::erase_if(peers, [&](const std::weak_ptr<Peer>& weak) {
    auto peer = weak.lock();
    if (!peer || peer->ended) return true;
    if (now - peer->lastReceived > idle || (peer->writing && now - peer->writeStarted > stall)) cut.push_back(peer);
    return false;
  });
  // Done after the walk because cutOff() runs onEnded callbacks, which close other peers and
  // change rooms.
  for (auto& peer : cut) peer->cutOff();

  // Phones whose helper never opened its end.
  const auto pairing = std::chrono::milliseconds(static_cast<long>(options.pairingSeconds * 1000));
  // IDs are collected first and looked up again below, since erasing sessions and rooms inside the
  // loop over them would invalidate its iterators.
  std::vector<std::pair<std::string, std::string>> expired;
  for (auto& [roomID, room] : rooms) {
    for (auto& [sid, session] : room.sessions) {
      if (!session->mac && now - session->createdAt > pairing) expired.emplace_back(roomID, sid);
    }
  }
  for (auto& [roomID, sid] : expired) {
    auto room = rooms.find(roomID);
    if (room == rooms.end()) continue;
    auto session = room->second.sessions.find(sid);
    if (session == room->second.sessions.end()) continue;
    auto phone = session->second->phone;
    // Erased before the phone is closed, so the phone's own onEnded later finds no session and
    // leaves the room alone.
    room->second.sessions.erase(session);
    if (phone) phone->close(kCloseMacOffline, "mac_offline");
    dropRoomIfEmpty(roomID);
  }

  sweepTimer.expires_after(std::chrono::seconds(1));
  sweepTimer.async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->sweep();
  });
}

// The peer is already upgraded here, so a refusal is a close code that the client can read.
void RelayServer::Impl::attach(const PeerPtr& peer, const Endpoint& endpoint) {
  if (!endpoint.tokenHash) {
    peer->close(kCloseAuthFailed, "auth_failed");
    return;
  }
  switch (endpoint.kind) {
    case EndpointKind::macControl:
      return attachMac(peer, endpoint);
    case EndpointKind::phone:
      return attachPhone(peer, endpoint);
    case EndpointKind::macSession:
      return attachMacSession(peer, endpoint);
  }
}

void RelayServer::Impl::attachMac(const PeerPtr& peer, const Endpoint& endpoint) {
  // The first helper to arrive creates the room, and its token decides who may use it until
  // dropRoomIfEmpty() removes the room.
  auto [it, created] = rooms.try_emplace(endpoint.room);
  Room& room = it->second;
  if (created) {
    room.tokenHash = *endpoint.tokenHash;
  } else if (!sameHash(room.tokenHash, *endpoint.tokenHash)) {
    // Someone else's room: a second helper with another token cannot take it.
    peer->close(kCloseAuthFailed, "auth_failed");
    return;
  }
  // The same helper reconnecting (after sleep, a new network) replaces its
  // old socket, which may be half-dead.
  if (room.mac) {
    auto old = std::move(room.mac);
    // Without this, the end of the old socket would run the cleanup meant for a helper that has
    // really gone.
    old->onEnded = nullptr;
    old->close(kCloseReplaced, "replaced");
  }
  room.mac = peer;
  const std::string roomID = endpoint.room;
  std::weak_ptr<Peer> weakPeer = peer;
  peer->onMessage = [weakPeer](std::shared_ptr<const std::string> data, bool isText) {
    auto self = weakPeer.lock();
    if (self && isText && *data == "ping") self->answerPing();
  };
  peer->onEnded = [weak = weak_from_this(), roomID, weakPeer] {
    auto self = weak.lock();
    if (!self) return;
    auto found = self->rooms.find(roomID);
    // Makes sure the socket that ended is still the room's current one before anything is cleared.
    if (found == self->rooms.end() || found->second.mac != weakPeer.lock()) return;
    found->second.mac.reset();
    // Phones still waiting for this helper will not get it.
    std::vector<PeerPtr> waiting;
    // Sessions whose helper end is open have a data socket of their own and carry on without the
    // control socket. The waiting ones are removed here and closed after the loop.
    std::erase_if(found->second.sessions, [&](auto& entry) {
      if (entry.second->mac) return false;
      if (entry.second->phone) waiting.push_back(entry.second->phone);
      return true;
    });
    for (auto& phone : waiting) phone->close(kCloseMacOffline, "mac_offline");
    self->dropRoomIfEmpty(roomID);
  };
}

// Admits a phone if the helper is online, the token matches and the room has space, in that order.
// The phone then waits: its session has no helper end until attachMacSession() fills it in.
void RelayServer::Impl::attachPhone(const PeerPtr& peer, const Endpoint& endpoint) {
  auto found = rooms.find(endpoint.room);
  if (found == rooms.end() || !found->second.mac) {
    peer->close(kCloseMacOffline, "mac_offline");
    return;
  }
  Room& room = found->second;
  if (!sameHash(room.tokenHash, *endpoint.tokenHash)) {
    peer->close(kCloseAuthFailed, "auth_failed");
    return;
  }
  if (room.sessions.size() >= options.maxSessionsPerRoom) {
    peer->close(kClosePolicy, "room_full");
    return;
  }
  auto session = std::make_shared<Session>();
  do {
    session->sid = newSessionID();
  } while (room.sessions.count(session->sid));
  // Kept so that attachMacSession() can refuse a helper socket opened for the other role.
  session->role = endpoint.role;
  session->phone = peer;
  room.sessions.emplace(session->sid, session);

  const std::string roomID = endpoint.room;
  const std::string sid = session->sid;
  std::weak_ptr<Peer> weakPeer = peer;
  // The session owns the phone, and the phone owns the callback below; a strong pointer in it
  // would close a circle that keeps both alive.
  std::weak_ptr<Session> weakSession = session;
  peer->onMessage = [weak = weak_from_this(), weakPeer, weakSession](std::shared_ptr<const std::string> data,
                                                                      bool isText) {
    auto self = weak.lock();
    auto phone = weakPeer.lock();
    auto current = weakSession.lock();
    if (!self || !phone || !current) return;
    if (isText) {
      if (*data == "ping") phone->answerPing();
      return;
    }
    if (!current->mac) {
      // Nothing may be sent before "ready": there is nobody to hold it for.
      phone->close(kClosePolicy, "not_ready");
      return;
    }
    self->forward(phone, current->mac, std::move(data));
  };
  peer->onEnded = [weak = weak_from_this(), roomID, sid, weakPeer] {
    if (auto self = weak.lock()) self->endSession(roomID, sid, weakPeer.lock());
  };

  boost::json::object open;
  open["type"] = "open";
  open["sid"] = sid;
  open["role"] = endpoint.role;
  // Sent last, once the session is in the map, so the sid can be found when the helper connects
  // with it.
  room.mac->sendText(boost::json::serialize(open));
}

// Joins the helper's data socket to a waiting phone. An unknown room and a wrong token get the
// same answer.
void RelayServer::Impl::attachMacSession(const PeerPtr& peer, const Endpoint& endpoint) {
  auto found = rooms.find(endpoint.room);
  if (found == rooms.end() || !sameHash(found->second.tokenHash, *endpoint.tokenHash)) {
    peer->close(kCloseAuthFailed, "auth_failed");
    return;
  }
  auto sessionIt = found->second.sessions.find(endpoint.sid);
  // A sid can be used once: when the session has its helper end, a second socket with that sid is
  // refused like an unknown one.
  if (sessionIt == found->second.sessions.end() || sessionIt->second->mac || sessionIt->second->role != endpoint.role) {
    peer->close(kCloseUnknownSession, "unknown_session");
    return;
  }
  auto session = sessionIt->second;
  // Set before "ready" goes out, because the phone's handler closes the phone if data arrives
  // while mac is null.
  session->mac = peer;
  const std::string roomID = endpoint.room;
  const std::string sid = endpoint.sid;
  std::weak_ptr<Peer> weakPeer = peer;
  std::weak_ptr<Session> weakSession = session;
  peer->onMessage = [weak = weak_from_this(), weakPeer, weakSession](std::shared_ptr<const std::string> data,
                                                                      bool isText) {
    auto self = weak.lock();
    auto mac = weakPeer.lock();
    auto current = weakSession.lock();
    if (!self || !mac || !current) return;
    if (isText) {
      if (*data == "ping") mac->answerPing();
      return;
    }
    if (current->phone) self->forward(mac, current->phone, std::move(data));
  };
  peer->onEnded = [weak = weak_from_this(), roomID, sid, weakPeer] {
    if (auto self = weak.lock()) self->endSession(roomID, sid, weakPeer.lock());
  };
  peer->sendText(R"({"type":"ready"})");
  boost::json::object ready;
  ready["type"] = "ready";
  ready["sid"] = sid;
  // The phone learns its sid here; until this message it must not send binary data.
  session->phone->sendText(boost::json::serialize(ready));
}

// Queues the message first and then looks at the queue, so the size includes it. With a mark of
// 1000 bytes, 900 waiting and 200 new make 1100, and the sender is paused; once 500 or fewer
// remain, onDrained resumes it.
void RelayServer::Impl::forward(const PeerPtr& from, const PeerPtr& to, std::shared_ptr<const std::string> data) {
  to->sendBinary(std::move(data));
  // Back-pressure: a reader that falls behind stops the writer's reads, so
  // TCP slows the sender down instead of the relay buffering without end.
  if (to->queuedBytes > options.queueHighWaterBytes) {
    from->pauseReading();
    std::weak_ptr<Peer> weakFrom = from;
    to->onDrained = [weakFrom] {
      if (auto source = weakFrom.lock()) source->resumeReading();
    };
  }
}

// Whichever side ends first takes the session out of the room and closes the other with a normal
// code. The other side's onEnded is cleared first, since its work is already done here.
void RelayServer::Impl::endSession(const std::string& roomID, const std::string& sid, const PeerPtr& ended) {
  auto found = rooms.find(roomID);
  if (found == rooms.end()) return;
  auto sessionIt = found->second.sessions.find(sid);
  if (sessionIt == found->second.sessions.end()) return;
  auto session = sessionIt->second;
  if (session->phone != ended && session->mac != ended) return;
  found->second.sessions.erase(sessionIt);
  auto other = session->phone == ended ? session->mac : session->phone;
  if (other) {
    other->onEnded = nullptr;
    other->close(kCloseNormal, "peer_closed");
  }
  dropRoomIfEmpty(roomID);
}

// A room stays while it has a control socket or a session. Once it is erased its token hash is
// forgotten, and the next helper to name that ID sets a new one.
void RelayServer::Impl::dropRoomIfEmpty(const std::string& roomID) {
  auto found = rooms.find(roomID);
  if (found != rooms.end() && !found->second.mac && found->second.sessions.empty()) rooms.erase(found);
}

RelayServer::RelayServer(RelayOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

RelayServer::~RelayServer() { stop(); }

// Opens the port and queues the first accept, the sweep and the signal wait; their handlers wait
// for run(). Returns the error text on failure and nullopt on success.
std::optional<std::string> RelayServer::start() {
  try {
    if (impl_->options.certificateFile || impl_->options.keyFile) {
      if (!impl_->options.certificateFile || !impl_->options.keyFile) return "--cert and --key go together";
      auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
      SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
      tls->use_certificate_chain_file(*impl_->options.certificateFile);
      tls->use_private_key_file(*impl_->options.keyFile, asio::ssl::context::pem);
      impl_->tls = std::move(tls);
    }
    const tcp::endpoint endpoint(asio::ip::make_address(impl_->options.host), impl_->options.port);
    impl_->acceptor.open(endpoint.protocol());
    // Allows a restart on the same port while connections of the previous run are still in
    // TIME_WAIT.
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const std::exception& error) {
    return error.what();
  }
  impl_->accept();
  impl_->sweep();
  impl_->signals.async_wait([weak = std::weak_ptr(impl_)](beast::error_code ec, int) {
    if (ec) return;
    // Makes run() return, so the process ends through main's normal path on SIGINT or SIGTERM.
    if (auto self = weak.lock()) self->io.stop();
  });
  return std::nullopt;
}

// IPv6 addresses get their brackets back, as in "[::1]:8080", to keep the port apart. Returns an
// empty string when the acceptor has no local address, for example before start().
std::string RelayServer::listeningAddress() const {
  beast::error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  if (ec) return {};
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// Blocks the calling thread and runs the handlers on it until stop() or a signal.
void RelayServer::run() { impl_->io.run(); }

// Does not wait for close handshakes or queued messages; handlers that have not started yet are
// left unrun.
void RelayServer::stop() { impl_->io.stop(); }

std::size_t RelayServer::roomCount() const { return impl_->rooms.size(); }

}  // namespace corvane::relay
