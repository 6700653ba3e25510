// The menu page's server on a real loopback socket, spoken to by a plain
// HTTP client: the page and its files behind the token, the event stream
// that follows publish(), actions by POST, and the refusals that keep other
// sites and other names out.

#include "platform/linux/web/menu_web_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/asio/asio_runtime.hpp"

namespace corvane::platform::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Forms the first segment of every valid path. The refusal cases below use a shortened form and
// one of equal length with another last letter, so they must be adapted if this changes.
constexpr const char* kToken = "t0ken";

// The server lives on the runtime's main queue, run by thread_, while the test body acts as a
// blocking client on its own thread. Calls that change the server go through onMain; actions_ is
// the data both threads touch, and mutex_ guards it.
class MenuWebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop must be running before the first onMain, which would otherwise wait forever.
    thread_ = std::thread([this] { runtime_.run(); });
    MenuWebServer::Options options;
    options.token = kToken;
    // Short, so that the test of an unfinished request ends after about half a second.
    options.requestTimeoutSeconds = 0.5;
    onMain([&] {
      server_ = MenuWebServer::create(runtime_, options);
      server_->onAction = [this](const std::string& name, const std::string& value) {
        // Called on the server's side while a test may be reading the list.
        std::lock_guard lock(mutex_);
        actions_.push_back(name + "=" + value);
      };
      std::string error;
      ASSERT_TRUE(server_->start(&error)) << error;
      // Published before any client connects, so a new event stream has a state to begin with.
      server_->publish(R"({"statusText":"Waiting"})");
    });
    // The port is read after start, once the server is listening; Host and Origin values are built
    // from it.
    host_ = "127.0.0.1:" + std::to_string(server_->port());
  }

  void TearDown() override {
    // The order matters: the server is released on its own queue while that still runs, then the
    // loop is stopped, then the thread is joined. Destroying a thread that is still joinable would
    // terminate the program.
    onMain([&] { server_.reset(); });
    runtime_.stop();
    thread_.join();
  }

  // Runs a task on the main queue and waits for it to finish, which is what makes capturing locals
  // by reference valid. Calling it from the main queue itself would deadlock.
  void onMain(std::function<void()> task) {
    std::promise<void> done;
    runtime_.mainQueue()->async([&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Only blocking calls are made on the socket, so io_ never has to be run.
  tcp::socket connect() {
    tcp::socket socket(io_);
    socket.connect({net::ip::make_address("127.0.0.1"), server_->port()});
    return socket;
  }

  // Sends one HTTP/1.1 request over a new connection and returns the parsed reply. No state
  // carries over between requests.
  http::response<http::string_body> request(http::verb verb, const std::string& target,
                                            std::vector<std::pair<std::string, std::string>> headers = {},
                                            std::string body = {}, bool defaultHost = true) {
    tcp::socket socket = connect();
    http::request<http::string_body> req{verb, target, 11};
    if (defaultHost) req.set(http::field::host, host_);
    // set() replaces a field of the same name, so a "Host" in the headers takes the place of the
    // default one.
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = std::move(body);
    // Derives Content-Length from the body, so it must come after the body is set.
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code ec;
    http::read(socket, buffer, response, ec);
    return response;
  }

  std::vector<std::string> actions() {
    std::lock_guard lock(mutex_);
    return actions_;
  }

  asio::AsioRuntime runtime_{1};
  std::thread thread_;
  std::shared_ptr<MenuWebServer> server_;
  std::string host_;
  net::io_context io_;
  std::mutex mutex_;
  std::vector<std::string> actions_;
};

TEST_F(MenuWebServerTest, ServesThePageAndItsFilesBehindTheToken) {
  EXPECT_EQ(server_->url(), "http://" + host_ + "/" + kToken + "/");
  auto page = request(http::verb::get, std::string("/") + kToken + "/");
  ASSERT_EQ(page.result(), http::status::ok);
  EXPECT_NE(page.body().find("menu.js"), std::string::npos);
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  // The policy is checked in parts, so the order of its directives and any further ones are free
  // to change.
  const std::string csp(page["Content-Security-Policy"]);
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(page["X-Frame-Options"], "DENY");
  EXPECT_EQ(request(http::verb::get, std::string("/") + kToken + "/menu.js").result(), http::status::ok);
  EXPECT_EQ(request(http::verb::get, std::string("/") + kToken + "/menu.css").result(), http::status::ok);
  EXPECT_EQ(request(http::verb::get, std::string("/") + kToken + "/missing").result(), http::status::not_found);
}

TEST_F(MenuWebServerTest, RefusesRequestsWithoutTheTokenOrFromElsewhere) {
  const std::string page = std::string("/") + kToken + "/";
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    http::status expected;
  };
  // A bad token answers as an unknown path does, a Host that is not loopback gets 421, and a
  // foreign origin or cross-site fetch gets 403. The Host with a loopback beginning rules out a
  // mere prefix comparison, and "localhost:9000" shows that the port there need not be the
  // server's.
  const std::vector<Case> cases = {
      {"no token", "/", {}, http::status::not_found},
      {"wrong token", "/t0kem/", {}, http::status::not_found},
      {"token prefix", "/t0k/", {}, http::status::not_found},
      {"rebound host name", page, {{"Host", "evil.example:8080"}}, http::status::misdirected_request},
      {"host with a loopback suffix", page, {{"Host", "127.0.0.1.evil.example"}}, http::status::misdirected_request},
      {"foreign origin", page, {{"Origin", "http://evil.example"}}, http::status::forbidden},
      {"cross-site fetch", page, {{"Sec-Fetch-Site", "cross-site"}}, http::status::forbidden},
      {"localhost by name", page, {{"Host", "localhost:9000"}}, http::status::ok},
      {"navigation typed in", page, {{"Sec-Fetch-Site", "none"}}, http::status::ok},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request(http::verb::get, c.target, c.headers).result(), c.expected) << c.name;
  }
  // No Host at all.
  EXPECT_EQ(request(http::verb::get, page, {}, {}, false).result(), http::status::misdirected_request);
}

TEST_F(MenuWebServerTest, ActionsNeedAPostFromThePagesOwnOrigin) {
  const std::string action = std::string("/") + kToken + "/action";
  const std::string origin = "http://" + host_;
  const std::pair<std::string, std::string> form{"Content-Type", "application/x-www-form-urlencoded"};
  // A POST must name its origin, unlike the page requests above, which succeed without one.
  EXPECT_EQ(request(http::verb::post, action, {form}, "name=quit&value=").result(), http::status::forbidden)
      << "no Origin";
  EXPECT_EQ(request(http::verb::post, action, {form, {"Origin", "http://evil.example"}}, "name=quit").result(),
            http::status::forbidden);
  EXPECT_EQ(request(http::verb::post, "/other/action", {form, {"Origin", origin}}, "name=quit").result(),
            http::status::not_found);
  EXPECT_EQ(request(http::verb::get, action + "?name=quit").result(), http::status::method_not_allowed);
  // Token and origin are right here, so this 400 comes from the form alone: it has no name.
  EXPECT_EQ(request(http::verb::post, action, {form, {"Origin", origin}}, "value=1").result(),
            http::status::bad_request);
  EXPECT_EQ(request(http::verb::post, action, {form, {"Origin", origin}}, std::string(4096, 'a')).result(),
            http::status::payload_too_large);
  // None of the refused requests may have reached onAction.
  EXPECT_TRUE(actions().empty());

  EXPECT_EQ(request(http::verb::post, action, {form, {"Origin", origin}}, "name=setRemoteAccess&value=true").result(),
            http::status::no_content);
  // Form decoding turns %2D into "-" and "+" into a space, so A%2DB+C arrives as "A-B C".
  EXPECT_EQ(request(http::verb::post, action, {form, {"Origin", origin}}, "name=disconnect&value=A%2DB+C").result(),
            http::status::no_content);
  onMain([] {});  // the actions were queued before this
  EXPECT_EQ(actions(), (std::vector<std::string>{"setRemoteAccess=true", "disconnect=A-B C"}));
}

TEST_F(MenuWebServerTest, EventStreamStartsWithTheStateAndFollowsPublish) {
  // A raw socket is used because the event stream has no end, and reading a whole response would
  // never return.
  tcp::socket socket = connect();
  const std::string get = std::string("GET /") + kToken + "/events HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
  net::write(socket, net::buffer(get));
  std::string received;
  auto readEvent = [&] {
    // read_until may fetch more than one event. It returns the length up to and including the
    // first blank line; the rest stays in `received` for the next call.
    const std::size_t end = net::read_until(socket, net::dynamic_buffer(received), "\n\n");
    std::string event = received.substr(0, end);
    received.erase(0, end);
    return event;
  };
  // The HTTP header ends in "\r\n\r\n", which does not contain "\n\n", so the first read returns
  // the header together with the first event.
  const std::string first = readEvent();
  EXPECT_NE(first.find("Content-Type: text/event-stream"), std::string::npos) << first;
  EXPECT_NE(first.find("data: {\"statusText\":\"Waiting\"}\n\n"), std::string::npos) << first;

  onMain([&] { server_->publish(R"({"statusText":"Connected: 1"})"); });
  EXPECT_EQ(readEvent(), "data: {\"statusText\":\"Connected: 1\"}\n\n");
  // Many states in a row: the stream ends on the newest, however many it
  // skipped on the way.
  onMain([&] {
    // All fifty go out in one main-queue task. The reader may see any subset of them, but n = 49
    // has to arrive.
    for (int i = 0; i < 50; ++i) server_->publish("{\"n\":" + std::to_string(i) + "}");
  });
  std::string last;
  while (last != "data: {\"n\":49}\n\n") last = readEvent();
}

TEST_F(MenuWebServerTest, ARequestThatNeverEndsIsDropped) {
  tcp::socket socket = connect();
  // The request stops inside the Host field, so the server never sees the end of the header.
  net::write(socket, net::buffer(std::string("GET /") + kToken + "/ HTTP/1.1\r\nHost: "));
  // The server closes once the request deadline has passed; the read ends
  // on that close.
  char byte = 0;
  beast::error_code ec;
  socket.read_some(net::buffer(&byte, 1), ec);
  // eof means an orderly close without any reply bytes; a reset connection or a received byte
  // would give another result.
  EXPECT_EQ(ec, net::error::eof);
}

}  // namespace
}  // namespace corvane::platform::web
