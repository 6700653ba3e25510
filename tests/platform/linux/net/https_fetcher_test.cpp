// The update feed's fetcher against a local HTTPS server whose certificate
// comes from a CA made for the test: a verified fetch, and the failures that
// must not pass (unknown CA, wrong name, oversized body, a server that never
// answers, a URL that is not https).

#include "platform/linux/net/https_fetcher.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/linux/asio/asio_runtime.hpp"

namespace corvane::platform::net {
namespace {

namespace ba = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = ba::ssl;
namespace fs = std::filesystem;
using tcp = ba::ip::tcp;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A CA, and a server certificate it signed for `name` (and 127.0.0.1).
struct TestCertificates {
  fs::path dir;
  bool ok = false;

  explicit TestCertificates(const std::string& name) {
    std::string pattern = (fs::temp_directory_path() / "corvane-https-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    dir = pattern;
    const std::string d = dir.string();
    ok = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=Corvane-Test-CA"
             " -keyout " + d + "/ca.key -out " + d + "/ca.pem") &&
         run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " + d +
             "/server.key -out " + d + "/server.csr") &&
         run("printf 'subjectAltName=DNS:" + name + ",IP:127.0.0.1\\n' > " + d + "/ext.cnf") &&
         run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
             "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
  }
  ~TestCertificates() {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
};

// Answers each connection in turn: /feed.json with a manifest, /big with
// more than the fetcher takes, /silent with nothing at all.
class TestHttpsServer {
 public:
  explicit TestHttpsServer(const TestCertificates& certificates) : context_(ssl::context::tls_server) {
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
      if (request.target() == "/feed.json") {
        response.body() = R"({"version":"9.9"})";
        response.set("X-Seen-Host", request[http::field::host]);
      } else if (request.target() == "/big") {
        response.body() = std::string(100 * 1024, 'x');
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
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class HttpsFetcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    localhost_ = new TestCertificates("localhost");
    other_ = new TestCertificates("other.test");
  }
  static void TearDownTestSuite() {
    delete localhost_;
    delete other_;
  }
  void SetUp() override {
    if (!localhost_->ok || !other_->ok) GTEST_SKIP() << "openssl could not make the test certificates";
    thread_ = std::thread([this] { runtime_.run(); });
  }
  void TearDown() override {
    if (!thread_.joinable()) return;
    runtime_.stop();
    thread_.join();
  }

  HttpResult fetch(HttpsFetcher& fetcher, const std::string& url, double timeout = 8.0) {
    std::promise<HttpResult> result;
    HttpRequest request;
    request.url = url;
    request.timeoutSeconds = timeout;
    fetcher.get(request, runtime_.mainQueue(), [&](HttpResult r) { result.set_value(std::move(r)); });
    return result.get_future().get();
  }

  static TestCertificates* localhost_;
  static TestCertificates* other_;
  asio::AsioRuntime runtime_{1};
  std::thread thread_;
};

TestCertificates* HttpsFetcherTest::localhost_ = nullptr;
TestCertificates* HttpsFetcherTest::other_ = nullptr;

TEST_F(HttpsFetcherTest, FetchesFromAServerItsCAVouchesFor) {
  TestHttpsServer server(*localhost_);
  HttpsFetcher fetcher(runtime_, {(localhost_->dir / "ca.pem").string()});
  const std::string base = "https://localhost:" + std::to_string(server.port());

  auto result = fetch(fetcher, base + "/feed.json");
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(result)) << std::get<HttpError>(result).description;
  EXPECT_EQ(std::get<HttpResponse>(result).status, 200);
  EXPECT_EQ(std::get<HttpResponse>(result).body, R"({"version":"9.9"})");

  result = fetch(fetcher, base + "/missing");
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));
  EXPECT_EQ(std::get<HttpResponse>(result).status, 404) << "the status is the caller's to judge";

  result = fetch(fetcher, base + "/big");
  EXPECT_TRUE(std::holds_alternative<HttpError>(result)) << "a body over the limit";

  const auto started = std::chrono::steady_clock::now();
  result = fetch(fetcher, base + "/silent", 0.3);
  ASSERT_TRUE(std::holds_alternative<HttpError>(result));
  EXPECT_EQ(std::get<HttpError>(result).description, "The request timed out.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(HttpsFetcherTest, RefusesWhatDoesNotVerify) {
  TestHttpsServer server(*other_);
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/feed.json";
  HttpsFetcher wrongName(runtime_, {(other_->dir / "ca.pem").string()});
  EXPECT_TRUE(std::holds_alternative<HttpError>(fetch(wrongName, url))) << "certificate for another name";
  HttpsFetcher unknownCA(runtime_, {(localhost_->dir / "ca.pem").string()});
  EXPECT_TRUE(std::holds_alternative<HttpError>(fetch(unknownCA, url))) << "certificate from an unknown CA";
  HttpsFetcher system(runtime_);
  EXPECT_TRUE(std::holds_alternative<HttpError>(fetch(system, url))) << "the system store knows no test CA";
  EXPECT_TRUE(std::holds_alternative<HttpError>(fetch(system, "http://localhost/feed.json")));
}

TEST(HttpsURLTest, Parts) {
  HttpsTarget target;
  ASSERT_TRUE(parseHttpsURL("HTTPS://Example.test:8443/a/b.json?x=1#frag", &target));
  EXPECT_EQ(target.host, "Example.test");
  EXPECT_EQ(target.port, "8443");
  EXPECT_EQ(target.path, "/a/b.json?x=1");
  target = {};
  ASSERT_TRUE(parseHttpsURL("https://[::1]?q", &target));
  EXPECT_EQ(target.host, "::1");
  EXPECT_EQ(target.path, "/?q");
  for (const char* bad : {"http://a/", "https://", "https://user@a/", "https://a:99999/", "https://a b/",
                          "https://a:x/", "ftp://a/"}) {
    HttpsTarget ignored;
    EXPECT_FALSE(parseHttpsURL(bad, &ignored)) << bad;
  }
}

}  // namespace
}  // namespace corvane::platform::net
