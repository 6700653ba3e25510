/*
 * Turns one GET request into a chain of asynchronous steps, each started from the previous one's
 * handler: resolve, connect, handshake, write, read. HttpsFetcher::get parses the URL and creates
 * a Fetch, which keeps itself alive through the shared pointer its pending handlers hold. The
 * handlers run on one strand, so the flags and buffers they share need no lock. Success, failure
 * and timeout converge on Fetch::finish, which closes the connection and posts the result to the
 * caller's queue.
 */
#include "platform/linux/net/https_fetcher.hpp"

#include <openssl/ssl.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <optional>
#include <utility>

#include "base/version.hpp"
#include "platform/linux/asio/asio_runtime.hpp"

namespace corvane::platform::net {

namespace ba = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = ba::ssl;
using tcp = ba::ip::tcp;

namespace {

// The response header may not exceed this.
constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024;

// Folds ASCII letters only, so the result does not depend on the process locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One GET, from name lookup to the last byte of the body, on its own strand.
class Fetch : public std::enable_shared_from_this<Fetch> {
 public:
  Fetch(ba::io_context& io, std::shared_ptr<ssl::context> context, HttpsTarget target, HttpRequest request,
        base::QueuePtr replyQueue, HttpFetcher::Completion completion)
      : strand_(ba::make_strand(io)),
        context_(std::move(context)),
        resolver_(strand_),
        stream_(strand_, *context_),
        deadline_(strand_),
        target_(std::move(target)),
        request_(std::move(request)),
        replyQueue_(std::move(replyQueue)),
        completion_(std::move(completion)) {}

  // Needs the object to be owned by a shared_ptr already, which is why this work is not done in
  // the constructor.
  void start() {
    ba::dispatch(strand_, [self = shared_from_this()] { self->run(); });
  }

 private:
  void run() {
    deadline_.expires_after(std::chrono::milliseconds(static_cast<long long>(request_.timeoutSeconds * 1000.0)));
    // The timer does not report anything itself. It sets timedOut_ and aborts the pending
    // operation, whose handler then arrives in fail() with an error and is reported as a timeout.
    // An error code here means finish() cancelled the timer first.
    deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->timedOut_ = true;
      self->resolver_.cancel();
      beast::get_lowest_layer(self->stream_).cancel();
      beast::get_lowest_layer(self->stream_).close();
    });
    // The name the certificate must carry, and the one sent as SNI.
    stream_.set_verify_mode(ssl::verify_peer);
    stream_.set_verify_callback(ssl::host_name_verification(target_.host));
    // Must come before the handshake, since the name travels in the client's first message. There
    // is no Asio error code to pass on, so this goes to finish() directly instead of fail().
    if (!SSL_set_tlsext_host_name(stream_.native_handle(), target_.host.c_str())) {
      finish(HttpError{"The host name cannot be sent."});
      return;
    }
    resolver_.async_resolve(target_.host, target_.port,
                            [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                              if (ec) return self->fail("The host could not be found", ec);
                              // Tries the resolved endpoints one after another until one accepts;
                              // the error is that of the whole attempt.
                              beast::get_lowest_layer(self->stream_)
                                  .async_connect(results, [self](beast::error_code ec2, const tcp::endpoint&) {
                                    if (ec2) return self->fail("Could not connect", ec2);
                                    self->handshake();
                                  });
                            });
  }

  void handshake() {
    stream_.async_handshake(ssl::stream_base::client, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->fail("The secure connection failed", ec);
      self->send();
    });
  }

  void send() {
    // The message is a member because async_write only refers to it, and it must live until the
    // handler runs. 11 means HTTP/1.1.
    request_message_ = {http::verb::get, target_.path, 11};
    const bool defaultPort = target_.port == "443";
    // The port is named only when it is not the default: "example.com" for 443, "example.com:8443"
    // for 8443. The text comparison works because parseHttpsURL normalizes the digits.
    request_message_.set(http::field::host, defaultPort ? target_.host : target_.host + ":" + target_.port);
    request_message_.set(http::field::user_agent, std::string("CorvaneHelper/") + base::kHelperVersion);
    request_message_.set(http::field::accept, "application/json");
    // Never an answer from a cache on the way.
    request_message_.set(http::field::cache_control, "no-cache");
    request_message_.set(http::field::pragma, "no-cache");
    request_message_.set(http::field::connection, "close");
    http::async_write(stream_, request_message_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->fail("The request could not be sent", ec);
      self->receive();
    });
  }

  void receive() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // Counts the body bytes actually parsed too, so a chunked response with no announced length
    // also fails once it passes the limit.
    parser_->body_limit(request_.maxBodyBytes);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->fail("The response could not be read", ec);
      auto response = self->parser_->release();
      // Any status counts as a response here: a 404 or a redirect reaches the completion as an
      // HttpResponse, and no redirect is followed.
      self->finish(HttpResponse{static_cast<int>(response.result_int()), std::move(response.body())});
    });
  }

  // After the deadline, ec would only say that the operation was cancelled, so the timeout message
  // replaces it.
  void fail(const char* what, const beast::error_code& ec) {
    if (timedOut_) {
      finish(HttpError{"The request timed out."});
    } else {
      finish(HttpError{std::string(what) + ": " + ec.message()});
    }
  }

  // Runs its body once; later calls return early, which matters because completion_ is moved out
  // below.
  void finish(HttpResult result) {
    if (finished_) return;
    finished_ = true;
    // Also releases the reference held by the timer's handler, which would otherwise keep this
    // object alive until the deadline.
    deadline_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
    replyQueue_->async([completion = std::move(completion_), result = std::move(result)]() mutable {
      completion(std::move(result));
    });
  }

  ba::strand<ba::io_context::executor_type> strand_;
  // Shared with the fetcher, so a running fetch can outlast it. Declared before stream_, as
  // strand_ is, because stream_ is constructed from both.
  std::shared_ptr<ssl::context> context_;
  tcp::resolver resolver_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  ba::steady_timer deadline_;
  HttpsTarget target_;
  HttpRequest request_;
  base::QueuePtr replyQueue_;
  HttpFetcher::Completion completion_;
  http::request<http::empty_body> request_message_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> parser_;
  bool timedOut_ = false;
  bool finished_ = false;
};

}  // namespace

// The target's path is written before the authority is checked, so its contents mean nothing when
// the result is false. The port is written only if the URL names one; otherwise the caller's value
// stays, "443" in a fresh HttpsTarget.
bool parseHttpsURL(const std::string& url, HttpsTarget* target) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size() || !equalsIgnoringCase(std::string_view(url).substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  // Host and path are later copied into the request's header lines, so spaces, control characters
  // such as CR and LF, and non-ASCII bytes are refused up front.
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return false;
  }
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  const auto pathStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathStart);
  std::string_view path = pathStart == std::string_view::npos ? std::string_view("/") : rest.substr(pathStart);
  path = path.substr(0, path.find('#'));
  if (path.empty() || path.front() == '?') {
    target->path = "/" + std::string(path);
  } else {
    target->path = std::string(path);
  }
  // User information is never sent anywhere.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 literal contains colons itself, so the port is looked for only after the
  // bracket: "[::1]:8443" gives host "::1" and port "8443".
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty()) {
      if (port.front() != ':') return false;
      port.remove_prefix(1);
    }
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  if (!port.empty()) {
    // Five digits reach at most 99999, so value cannot overflow before the range check. Leading
    // zeros vanish in to_string: "00443" becomes "443".
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    target->port = std::to_string(value);
  }
  target->host = std::string(host);
  return true;
}

// A null context means that setup failed, with the reason in setupError. io is borrowed from the
// runtime.
struct HttpsFetcher::Impl {
  ba::io_context* io = nullptr;
  std::shared_ptr<ssl::context> context;
  std::string setupError;
};

HttpsFetcher::HttpsFetcher(asio::AsioRuntime& runtime) : HttpsFetcher(runtime, Options{}) {}

HttpsFetcher::HttpsFetcher(asio::AsioRuntime& runtime, Options options) : impl_(std::make_shared<Impl>()) {
  impl_->io = static_cast<ba::io_context*>(runtime.poolContext());
  try {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (options.caFile.empty()) {
      context->set_default_verify_paths();
    } else {
      context->load_verify_file(options.caFile);
    }
    // Assigned last, so an exception above leaves the context null. The constructor then still
    // succeeds, and get() reports the stored reason for each request.
    impl_->context = std::move(context);
  } catch (const std::exception& error) {
    impl_->setupError = error.what();
  }
}

HttpsFetcher::~HttpsFetcher() = default;

void HttpsFetcher::get(const HttpRequest& request, base::QueuePtr replyQueue, Completion completion) {
  HttpsTarget target;
  std::optional<HttpError> error;
  if (!impl_->context) {
    error = HttpError{"TLS is unavailable: " + impl_->setupError};
  } else if (!parseHttpsURL(request.url, &target)) {
    error = HttpError{"Not an https URL."};
  }
  if (error) {
    // Even immediate errors go through the queue, so they take the same route to the caller as the
    // result of a real fetch.
    replyQueue->async([completion = std::move(completion), e = std::move(*error)]() mutable { completion(e); });
    return;
  }
  // Shared, so that a fetch that cannot even be set up still answers.
  auto shared = std::make_shared<Completion>(std::move(completion));
  try {
    // The request and queue are copied: the caller's request need not outlive this call, and
    // replyQueue is still usable in the handler below.
    std::make_shared<Fetch>(*impl_->io, impl_->context, std::move(target), request, replyQueue,
                            [shared](HttpResult result) { (*shared)(std::move(result)); })
        ->start();
  } catch (const std::exception& exception) {
    // OpenSSL refused a new connection (out of memory, for example).
    replyQueue->async([shared, what = std::string(exception.what())] { (*shared)(HttpError{what}); });
  }
}

}  // namespace corvane::platform::net
