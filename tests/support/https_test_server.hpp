#pragma once

// Test support: a certificate authority made for one test run, a server
// certificate it signed, and a small HTTPS server (Beast over OpenSSL, one
// connection at a time, on a thread of its own) that serves fixed bodies
// under that certificate. For the update feed's fetcher and for the helper
// pointed at a local feed (SSL_CERT_FILE names the CA to trust).

#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

namespace corvane::testing {

namespace https_test {
namespace ba = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = ba::ssl;
namespace fs = std::filesystem;
using tcp = ba::ip::tcp;
}  // namespace https_test

using namespace https_test;

inline bool runQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A CA, and a server certificate it signed for `name` (and 127.0.0.1).
struct TestCertificates {
  fs::path dir;
  bool ok = false;

  explicit TestCertificates(const std::string& name) {
    std::string pattern = (fs::temp_directory_path() / "corvane-https-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    dir = pattern;
    const std::string d = dir.string();
    ok = runQuietly("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=Corvane-Test-CA"
             " -keyout " + d + "/ca.key -out " + d + "/ca.pem") &&
         runQuietly("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " + d +
             "/server.key -out " + d + "/server.csr") &&
         runQuietly("printf 'subjectAltName=DNS:" + name + ",IP:127.0.0.1\\n' > " + d + "/ext.cnf") &&
         runQuietly("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
             "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
  }
  ~TestCertificates() {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
};

// Answers each connection in turn: a path of `routes` with its body (200),
// "/silent" with nothing at all until the client gives up, anything else
// with 404.
class TestHttpsServer {
 public:
  TestHttpsServer(const TestCertificates& certificates, std::map<std::string, std::string> routes)
      : context_(ssl::context::tls_server), routes_(std::move(routes)) {
    context_.use_certificate_chain_file((certificates.dir / "server.pem").string());
    context_.use_private_key_file((certificates.dir / "server.key").string(), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({ba::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~TestHttpsServer() {
    stopping_ = true;
    beast::error_code ignored;
    tcp::socket poke(io_);
    poke.connect({ba::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      beast::ssl_stream<tcp::socket> stream(std::move(socket), context_);
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(stream, buffer, request, ec);
      if (ec) continue;
      if (request.target() == "/silent") {
        // Wait for the client to give up.
        http::read(stream, buffer, request, ec);
        continue;
      }
      http::response<http::string_body> response{http::status::ok, 11};
      if (auto route = routes_.find(std::string(request.target())); route != routes_.end()) {
        response.body() = route->second;
        response.set(http::field::content_type, "application/json");
      } else {
        response.result(http::status::not_found);
      }
      response.prepare_payload();
      http::write(stream, response, ec);
      stream.shutdown(ec);
    }
  }

  ba::io_context io_;
  ssl::context context_;
  const std::map<std::string, std::string> routes_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace corvane::testing
