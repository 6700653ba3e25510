// The update feed's fetcher against a local HTTPS server whose certificate
// comes from a CA made for the test: a verified fetch, and the failures that
// must not pass (unknown CA, wrong name, oversized body, a server that never
// answers, a URL that is not https).

#include "platform/linux/net/https_fetcher.hpp"

#include <gtest/gtest.h>


#include <future>
#include <thread>

#include "platform/linux/asio/asio_runtime.hpp"
#include "support/https_test_server.hpp"

namespace corvane::platform::net {
namespace {

using testing::TestCertificates;
using testing::TestHttpsServer;

// Runs the runtime on its own thread so that the test thread can block on a result.
class HttpsFetcherTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The URLs below use the name localhost, so localhost_ fits them and
  // other_ does not; each has its own CA file in its directory.
  static void SetUpTestSuite() {
    localhost_ = new TestCertificates("localhost");
    other_ = new TestCertificates("other.test");
  }
  static void TearDownTestSuite() {
    delete localhost_;
    delete other_;
  }
  void SetUp() override {
    // A skip returns from SetUp, so the thread is not started; TearDown still runs and checks for
    // that.
    if (!localhost_->ok || !other_->ok) GTEST_SKIP() << "openssl could not make the test certificates";
    thread_ = std::thread([this] { runtime_.run(); });
  }
  void TearDown() override {
    if (!thread_.joinable()) return;
    // Stop comes before join, which waits for run() to return.
    runtime_.stop();
    thread_.join();
  }

  // Turns the asynchronous get() into a blocking call. The callback refers to the local promise,
  // which is still alive because this function waits until the callback has set the value.
  HttpResult fetch(HttpsFetcher& fetcher, const std::string& url, double timeout = 8.0) {
    std::promise<HttpResult> result;
    HttpRequest request;
    request.url = url;
    request.timeoutSeconds = timeout;
    fetcher.get(request, runtime_.mainQueue(), [&](HttpResult r) { result.set_value(std::move(r)); });
    return result.get_future().get();
  }

  // Static because they are made before any fixture object exists.
  static TestCertificates* localhost_;
  static TestCertificates* other_;
  asio::AsioRuntime runtime_{1};
  std::thread thread_;
};

TestCertificates* HttpsFetcherTest::localhost_ = nullptr;
TestCertificates* HttpsFetcherTest::other_ = nullptr;

TEST_F(HttpsFetcherTest, FetchesFromAServerItsCAVouchesFor) {
  // The large body is 102,400 bytes. "/missing" is not in the table and is answered with 404.
  TestHttpsServer server(*localhost_, {{"/feed.json", R"({"version":"9.9"})"}, {"/big", std::string(100 * 1024, 'x')}});
  HttpsFetcher fetcher(runtime_, {(localhost_->dir / "ca.pem").string()});
  const std::string base = "https://localhost:" + std::to_string(server.port());

  auto result = fetch(fetcher, base + "/feed.json");
  // The error text is evaluated only if the check fails, when the result does hold an HttpError.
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
  // Five seconds is below the default of eight in fetch(), so passing shows that the 0.3 seconds
  // given here were applied.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(HttpsFetcherTest, RefusesWhatDoesNotVerify) {
  // The server is reached as localhost but presents the certificate made for other.test.
  TestHttpsServer server(*other_, {{"/feed.json", "{}"}});
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/feed.json";
  // This fetcher knows the right CA, which leaves the name as the reason to refuse.
  HttpsFetcher wrongName(runtime_, {(other_->dir / "ca.pem").string()});
  EXPECT_TRUE(std::holds_alternative<HttpError>(fetch(wrongName, url))) << "certificate for another name";
  HttpsFetcher unknownCA(runtime_, {(localhost_->dir / "ca.pem").string()});
  EXPECT_TRUE(std::holds_alternative<HttpError>(fetch(unknownCA, url))) << "certificate from an unknown CA";
  HttpsFetcher system(runtime_);
  EXPECT_TRUE(std::holds_alternative<HttpError>(fetch(system, url))) << "the system store knows no test CA";
  // Refused for its scheme; no server is set up for this URL.
  EXPECT_TRUE(std::holds_alternative<HttpError>(fetch(system, "http://localhost/feed.json")));
}

TEST(HttpsURLTest, Parts) {
  HttpsTarget target;
  // The scheme matches in any case, the host keeps its spelling, and the fragment is dropped while
  // the query stays in the path.
  ASSERT_TRUE(parseHttpsURL("HTTPS://Example.test:8443/a/b.json?x=1#frag", &target));
  EXPECT_EQ(target.host, "Example.test");
  EXPECT_EQ(target.port, "8443");
  EXPECT_EQ(target.path, "/a/b.json?x=1");
  // Cleared so that values from the first URL cannot satisfy the checks on the second.
  target = {};
  // The brackets are removed from the host, and a query without a path gets a leading slash.
  ASSERT_TRUE(parseHttpsURL("https://[::1]?q", &target));
  EXPECT_EQ(target.host, "::1");
  EXPECT_EQ(target.path, "/?q");
  // Wrong schemes, no host, credentials, a space in the host, and ports that are too large or not
  // numeric.
  for (const char* bad : {"http://a/", "https://", "https://user@a/", "https://a:99999/", "https://a b/",
                          "https://a:x/", "ftp://a/"}) {
    HttpsTarget ignored;
    EXPECT_FALSE(parseHttpsURL(bad, &ignored)) << bad;
  }
}

}  // namespace
}  // namespace corvane::platform::net
