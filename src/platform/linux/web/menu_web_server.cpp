/*
 * Hands each accepted socket to a Connection, which reads a request, checks where it comes from
 * and the token in its path, answers, and then reads the next one or closes. A request for
 * "events" instead turns its connection into a lasting stream, fed by publish() through the state
 * and version number in Impl. Impl and the connections refer to each other weakly: a connection
 * lives while one of its asynchronous operations is pending, since the handlers hold it. start()
 * has to come before url(), because the port is known only once the socket is bound.
 */
#include "platform/linux/web/menu_web_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "platform/linux/asio/asio_runtime.hpp"
#include "platform/linux/web/menu_page_assets.hpp"

namespace corvane::platform::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Fractions of a millisecond are cut off: 10.0 gives 10000 ms, 0.0015 gives 1 ms.
std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Compares without stopping at the first difference, so the time taken says
// nothing about how much of a guessed token was right.
bool equalsConstantTime(std::string_view a, std::string_view b) {
  // The loop below indexes both strings by the length of the first, so they must be equally long.
  // handle() cuts its slice to the length of the prefix before calling.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  // XOR leaves a set bit where two bytes differ, and OR keeps it to the end, so one mismatch
  // anywhere makes the result nonzero.
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// "127.0.0.1", "localhost" or "[::1]", with an optional port: a name only
// this machine answers to. Any other name may be a DNS name rebound to
// 127.0.0.1 by a web site.
bool isLoopbackHost(std::string_view host) {
  std::string_view name = host;
  std::string_view rest;
  // The bracketed form goes first because an IPv6 address has colons of its own: "[::1]:8080"
  // splits into "[::1]" and ":8080", where a search for the first colon would cut inside the
  // brackets.
  if (!name.empty() && name.front() == '[') {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    rest = name.substr(close + 1);
    name = name.substr(0, close + 1);
  } else if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    rest = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (!rest.empty()) {
    // What follows the name must be a colon and one to five digits, hence a length of 2 to 6.
    // "localhost:" and "[::1]x" both fail here.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  // A request without a Host header arrives as an empty string, matches none of these and is
  // refused.
  return name == "127.0.0.1" || equalsIgnoringCase(name, "localhost") || name == "[::1]";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: "a+b%21" becomes "a b!". A cut-off or non-hexadecimal escape fails the
// whole text instead of being passed through.
std::optional<std::string> formDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: "%21" passes at index 0 (2 < 3), "%2" does not (2 >=
      // 2).
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      // Skips the two digits; the loop's own step moves past the percent sign.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// name=...&value=... of an action; nullopt for anything else.
std::optional<std::pair<std::string, std::string>> parseActionForm(std::string_view body) {
  // Optional, so that a missing name can be told from an empty one: "name=" is accepted, "value=x"
  // alone is not.
  std::optional<std::string> name;
  std::string value;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    // A trailing "&" just ends the loop, but an empty pair in the middle, as in "name=a&&value=b",
    // has no "=" and rejects the form.
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // Values are decoded before the key is looked at, so a bad escape rejects the form even under
    // an unknown key. Unknown keys are otherwise ignored, and a repeated key keeps its last value.
    auto decoded = formDecode(pair.substr(eq + 1));
    if (!decoded) return std::nullopt;
    if (pair.substr(0, eq) == "name") {
      name = std::move(*decoded);
    } else if (pair.substr(0, eq) == "value") {
      value = std::move(*decoded);
    }
  }
  if (!name) return std::nullopt;
  return std::make_pair(std::move(*name), std::move(value));
}

// 24 random bytes become 48 hexadecimal digits, 192 bits, which can stand in a URL path without
// escaping.
std::string newToken() {
  std::array<std::uint8_t, 24> bytes{};
  base::secureRandomBytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (auto b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

// A template because it serves two message types: the string responses of respond() and the bare
// header of an event stream.
template <class Message>
void setSecurityHeaders(Message& message) {
  message.set("Content-Security-Policy", kContentSecurityPolicy);
  message.set(http::field::cache_control, "no-store");
  message.set("X-Content-Type-Options", "nosniff");
  message.set("X-Frame-Options", "DENY");
  // The page's own address contains the token; this keeps it out of the Referer header of requests
  // the page causes.
  message.set("Referrer-Policy", "no-referrer");
  message.set("Cross-Origin-Resource-Policy", "same-origin");
  message.set("Cross-Origin-Opener-Policy", "same-origin");
}

// Declared ahead because Impl stores weak pointers to connections, while the body of Connection
// needs the complete Impl.
class Connection;

}  // namespace

// State shared by the public object and its connections. The pending accept and the task posted by
// stop() hold it too, so it can outlive the MenuWebServer that created it.
struct MenuWebServer::Impl : std::enable_shared_from_this<MenuWebServer::Impl> {
  Impl(net::io_context& context, base::QueuePtr queue, Options opts)
      : io(context), mainQueue(std::move(queue)), options(std::move(opts)), acceptor(context) {
    // Reads the member, not the parameter, which has been moved from by now.
    token = options.token.empty() ? newToken() : options.token;
  }

  void accept();
  void prune();
  void publishToStreams();

  net::io_context& io;
  base::QueuePtr mainQueue;
  Options options;
  std::string token;
  tcp::acceptor acceptor;
  // Stays 0 until start() has bound the socket, then holds the real port even if the options asked
  // for 0.
  std::uint16_t port = 0;
  // Set once by stop() and never cleared; the accept handler looks at it before taking a socket.
  bool stopped = false;
  // An object from the start, so a page that connects before the first publish() still receives
  // valid JSON.
  std::string state = "{}";
  // Goes up with every changed state. It starts at 1 while a connection's sentVersion_ starts at
  // 0, so "nothing sent yet" never looks up to date.
  std::uint64_t stateVersion = 1;
  std::vector<std::weak_ptr<Connection>> connections;
  // In order of opening, the oldest in front; startEventStream() relies on this when it makes
  // room. Each entry is also in connections.
  std::vector<std::weak_ptr<Connection>> eventStreams;
  // Weak, because the MenuWebServer owns this object and a strong pointer back would keep both
  // alive for ever.
  std::weak_ptr<MenuWebServer> owner;
};

namespace {

// One accepted socket. It answers requests strictly one after another until it closes or becomes
// an event stream, after which it reads no further requests.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The buffer is capped at the sum of both limits, 8192 + 1024 = 9216 bytes by default; a read
  // that would need more fails with buffer_overflow, which onRead() answers.
  Connection(tcp::socket socket, std::weak_ptr<MenuWebServer::Impl> server, const MenuWebServer::Options& options)
      : stream_(std::move(socket)),
        buffer_(options.maxHeaderBytes + options.maxBodyBytes),
        server_(std::move(server)),
        options_(options) {}

  // Separate from the constructor because readRequest() calls shared_from_this(), which works only
  // once a shared_ptr owns the object.
  void start() { readRequest(); }

  // May be called repeatedly and from several handlers. Closing the stream cancels pending
  // operations; their handlers then run with an error and let go of the connection.
  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  bool isEventStream() const { return eventStream_; }

  // Sends the server's newest state unless this stream already has it or a
  // write is still on its way (then it follows when that one is done).
  void pushState() {
    auto server = server_.lock();
    if (!server || closed_ || !eventStream_ || writing_ || sentVersion_ == server->stateVersion) return;
    // Recorded before the write starts. If versions 6 and 7 are published while 5 is being
    // written, the end of that write finds 7 and sends it alone; 6 is skipped.
    sentVersion_ = server->stateVersion;
    // The blank line ends the event. A line break inside the state would split its data field, so
    // the JSON has to be on one line.
    auto event = std::make_shared<std::string>("data: " + server->state + "\n\n");
    writeRaw(std::move(event));
  }

 private:
  void readRequest() {
    // A parser handles a single message, so each request gets a new one. buffer_ stays, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options_.maxHeaderBytes));
    parser_->body_limit(options_.maxBodyBytes);
    // The deadline also covers the wait between requests: a kept-alive connection that stays
    // silent this long is closed.
    stream_.expires_after(millis(options_.requestTimeoutSeconds));
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onRead(ec);
    });
  }

  void onRead(beast::error_code ec) {
    if (closed_) return;
    // The peer has gone or ran out of time, so no answer is attempted.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == net::error::eof) {
      close();
      return;
    }
    // The rest of an oversized request is still unread and could not be told from the next one, so
    // the connection ends after the answer.
    if (ec == http::error::body_limit || ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      respondAndClose(http::status::payload_too_large, "Too large.\n");
      return;
    }
    if (ec) {
      respondAndClose(http::status::bad_request, "Bad request.\n");
      return;
    }
    handle(parser_->release());
  }

  void handle(http::request<http::string_body> request) {
    auto server = server_.lock();
    if (!server) {
      close();
      return;
    }
    // Taken before the checks, because the refusals below go through respond(), which uses both.
    keepAlive_ = request.keep_alive();
    version_ = request.version();

    const std::string_view host = request[http::field::host];
    if (!isLoopbackHost(host)) {
      respondAndClose(http::status::misdirected_request, "This page answers only at a loopback address.\n");
      return;
    }
    const std::string_view origin = request[http::field::origin];
    const bool hasOrigin = request.find(http::field::origin) != request.end();
    if (hasOrigin && !equalsIgnoringCase(origin, "http://" + std::string(host))) {
      respondAndClose(http::status::forbidden, "Requests from other sites are refused.\n");
      return;
    }
    // Clients that do not send this header pass. "none" is a navigation the user began, such as
    // typing the address; "same-site", which covers other ports of the same host, is refused.
    if (request.find("Sec-Fetch-Site") != request.end()) {
      const std::string_view site = request["Sec-Fetch-Site"];
      if (site != "same-origin" && site != "none") {
        respondAndClose(http::status::forbidden, "Requests from other sites are refused.\n");
        return;
      }
    }

    std::string_view target = request.target();
    target = target.substr(0, target.find('?'));
    const std::string prefix = "/" + server->token + "/";
    // With token "ab" the prefix is "/ab/": "/ab/action" leaves "action", "/ab/" leaves the empty
    // name of the page itself, and "/ab" is too short. The length test keeps the slice as long as
    // the prefix.
    if (target.size() < prefix.size() || !equalsConstantTime(target.substr(0, prefix.size()), prefix)) {
      respond(http::status::not_found, "text/plain; charset=utf-8", "Open the address the helper printed.\n");
      return;
    }
    const std::string_view name = target.substr(prefix.size());

    if (name == "action") {
      if (request.method() != http::verb::post) {
        respondAndClose(http::status::method_not_allowed, "POST only.\n");
        return;
      }
      // A browser always names the origin of a POST; without one it is no
      // page of ours.
      if (!hasOrigin) {
        respondAndClose(http::status::forbidden, "Requests from other sites are refused.\n");
        return;
      }
      auto action = parseActionForm(request.body());
      if (!action) {
        respond(http::status::bad_request, "text/plain; charset=utf-8", "Bad action.\n");
        return;
      }
      // Runs later on the main queue and holds the server weakly, so an action that arrives as the
      // server goes away is dropped.
      server->mainQueue->async([owner = server->owner, action = std::move(*action)] {
        if (auto self = owner.lock(); self && self->onAction) self->onAction(action.first, action.second);
      });
      // Tells the page that the action was handed on, not that it had an effect.
      respond(http::status::no_content, "", "");
      return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      respondAndClose(http::status::method_not_allowed, "GET only.\n");
      return;
    }
    // Tested before the assets, so an asset called "events" could never be served.
    if (name == "events") {
      startEventStream(*server);
      return;
    }
    const PageAsset* asset = findPageAsset(name);
    if (!asset) {
      respond(http::status::not_found, "text/plain; charset=utf-8", "Not found.\n");
      return;
    }
    respond(http::status::ok, asset->contentType, std::string(asset->body),
            request.method() == http::verb::head);
  }

  void respond(http::status status, std::string_view contentType, std::string body, bool headOnly = false) {
    // Shared with the handler below, because the asynchronous write reads the message until it
    // completes.
    auto response = std::make_shared<http::response<http::string_body>>(status, version_);
    setSecurityHeaders(*response);
    if (!contentType.empty()) response->set(http::field::content_type, contentType);
    response->keep_alive(keepAlive_ && !closeAfterWrite_);
    response->body() = std::move(body);
    // Computes Content-Length from the body. It must precede the clearing below, so that a HEAD
    // answer states the length a GET would have.
    response->prepare_payload();
    if (headOnly) response->body().clear();
    stream_.expires_after(millis(options_.writeTimeoutSeconds));
    http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
      if (ec || self->closeAfterWrite_ || !response->keep_alive()) {
        self->close();
        return;
      }
      // The next request is read only when this answer has gone out, so responses never overlap.
      self->readRequest();
    });
  }

  void respondAndClose(http::status status, std::string_view text) {
    // Set before respond(), which reads it to announce the close in the header.
    closeAfterWrite_ = true;
    respond(status, "text/plain; charset=utf-8", std::string(text));
  }

  void startEventStream(MenuWebServer::Impl& server) {
    // Streams whose connection is gone must not count towards the limit.
    server.prune();
    // Too many open pages: the oldest stream makes room (a reloaded page
    // leaves its old stream behind until the browser notices).
    while (server.eventStreams.size() >= options_.maxEventStreams && !server.eventStreams.empty()) {
      if (auto oldest = server.eventStreams.front().lock()) oldest->close();
      // With a limit of 8 and 8 streams open, one goes and the new one makes 8 again.
      server.eventStreams.erase(server.eventStreams.begin());
    }
    eventStream_ = true;
    server.eventStreams.push_back(weak_from_this());
    http::response<http::empty_body> header(http::status::ok, version_);
    setSecurityHeaders(header);
    header.set(http::field::content_type, "text/event-stream");
    header.set(http::field::connection, "close");
    std::ostringstream text;
    // Prints the status line, the fields and the blank line after them. No Content-Length is set,
    // as the length is not known.
    text << header.base();
    // The body runs until the connection closes; the first event is the
    // state as it is now.
    sentVersion_ = server.stateVersion;
    writeRaw(std::make_shared<std::string>(text.str() + "data: " + server.state + "\n\n"));
    // Without a pending read, a page that leaves between two events would go unnoticed until the
    // next write.
    watchForClose();
  }

  void writeRaw(std::shared_ptr<std::string> bytes) {
    // Keeps pushState() from starting a second write on the stream, which could mix the bytes of
    // two events.
    writing_ = true;
    stream_.expires_after(millis(options_.writeTimeoutSeconds));
    net::async_write(stream_, net::buffer(*bytes),
                     [self = shared_from_this(), bytes](beast::error_code ec, std::size_t) {
                       self->writing_ = false;
                       if (ec) {
                         self->close();
                         return;
                       }
                       self->stream_.expires_never();
                       self->pushState();
                     });
  }

  // A page sends nothing on its event stream; a read ends when it goes.
  void watchForClose() {
    // Bytes that do arrive are dropped, and the next read overwrites them.
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->close();
        return;
      }
      self->watchForClose();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::weak_ptr<MenuWebServer::Impl> server_;
  const MenuWebServer::Options options_;
  std::array<char, 256> scratch_{};
  // Beast's notation for HTTP/1.1, used when a request fails before its version is known.
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool closeAfterWrite_ = false;
  bool closed_ = false;
  bool eventStream_ = false;
  bool writing_ = false;
  std::uint64_t sentVersion_ = 0;
};

}  // namespace

// Entries expire when a connection's last handler has finished, which can be a little after
// close().
void MenuWebServer::Impl::prune() {
  std::erase_if(connections, [](const auto& c) { return c.expired(); });
  std::erase_if(eventStreams, [](const auto& c) { return c.expired(); });
}

void MenuWebServer::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    // A socket may have been accepted just before stop(); returning destroys it, which closes it,
    // and ends the accept loop.
    if (self->stopped) return;
    if (!ec) {
      self->prune();
      // Event streams count here too, as they remain in connections.
      if (self->connections.size() >= self->options.maxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        auto connection = std::make_shared<Connection>(std::move(socket), self, self->options);
        self->connections.push_back(connection);
        // From here the pending read keeps the connection alive; the list holds only a weak
        // pointer.
        connection->start();
      }
    } else if (ec == net::error::operation_aborted) {
      return;
    }
    // Other accept errors (out of descriptors) pass; the next accept may
    // succeed once a connection has gone.
    self->accept();
  });
}

void MenuWebServer::Impl::publishToStreams() {
  prune();
  for (const auto& weak : eventStreams) {
    // This only starts a write, whose handler runs later, so the list does not change under the
    // loop.
    if (auto stream = weak.lock()) stream->pushState();
  }
}

MenuWebServer::MenuWebServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The runtime's context is kept by reference and must outlive the server.
std::shared_ptr<MenuWebServer> MenuWebServer::create(asio::AsioRuntime& runtime, Options options) {
  auto& io = *static_cast<net::io_context*>(runtime.mainContext());
  auto impl = std::make_shared<Impl>(io, runtime.mainQueue(), std::move(options));
  std::shared_ptr<MenuWebServer> server(new MenuWebServer(impl));
  // Possible only once a shared_ptr exists. Until it is set, actions from the page would find no
  // server and be dropped.
  impl->owner = server;
  return server;
}

std::shared_ptr<MenuWebServer> MenuWebServer::create(asio::AsioRuntime& runtime) { return create(runtime, Options{}); }

MenuWebServer::~MenuWebServer() { stop(); }

bool MenuWebServer::start(std::string* error) {
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol(), ec);
  // Lets a fixed port be bound again while connections of an earlier run are still in TIME_WAIT.
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    if (error) *error = ec.message();
    beast::error_code ignored;
    // Leaves the acceptor closed, so that start() can be tried again.
    impl_->acceptor.close(ignored);
    return false;
  }
  impl_->port = impl_->acceptor.local_endpoint(ec).port();
  impl_->accept();
  return true;
}

void MenuWebServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // The sockets belong to the main context: close them there.
  net::post(impl_->io, [impl = impl_] {
    beast::error_code ignored;
    // Ends the pending accept with operation_aborted, on which its handler does not start another.
    impl->acceptor.close(ignored);
    for (const auto& weak : impl->connections) {
      if (auto connection = weak.lock()) connection->close();
    }
    impl->connections.clear();
    impl->eventStreams.clear();
  });
}

std::string MenuWebServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/" + impl_->token + "/";
}

std::uint16_t MenuWebServer::port() const { return impl_->port; }

void MenuWebServer::publish(std::string stateJson) {
  // An unchanged state gets no new version and causes no traffic.
  if (stateJson == impl_->state) return;
  impl_->state = std::move(stateJson);
  // Must come before the push, since pushState() skips streams that already have the current
  // version.
  ++impl_->stateVersion;
  impl_->publishToStreams();
}

}  // namespace corvane::platform::web
