// The Beast WebSocket client against a scripted server on loopback: the
// request carries its headers, messages up to the limit arrive whole, and a
// larger one ends the task instead of being buffered; URLs are parsed into
// what the connection needs or refused.

#include "platform/linux/net/beast_web_socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/linux/asio/asio_runtime.hpp"

namespace corvane::platform::net {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

// Accepts one WebSocket, remembers its Authorization header, sends binary
// messages of the given sizes, then reads until the client goes away.
class ScriptedServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor binds and listens before the thread
  // starts, so port() is valid at once and a client may connect before accept() is reached.
  explicit ScriptedServer(std::vector<std::size_t> sizes) : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, sizes = std::move(sizes)] {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      beast::websocket::stream<tcp::socket> ws(std::move(socket));
      // The upgrade request is read by hand so that its headers can be looked at;
      // ws.accept(request) then answers the request already read.
      beast::http::request<beast::http::empty_body> request;
      beast::flat_buffer buffer;
      beast::http::read(ws.next_layer(), buffer, request, ec);
      if (ec) return;
      // Stored before the handshake is answered, so the value is in place by the time the client
      // can receive a message.
      authorization = std::string(request[beast::http::field::authorization]);
      ws.accept(request, ec);
      if (ec) return;
      ws.binary(true);
      for (std::size_t size : sizes) {
        // One write is one whole message. The temporary string lives until the end of the
        // statement, which is enough because the write blocks.
        ws.write(boost::asio::buffer(std::string(size, 'm')), ec);
        if (ec) return;
      }
      // Reading is also what answers the client's close frame; the loop ends with the first error,
      // which a close or a dropped connection gives.
      beast::flat_buffer incoming;
      while (!ec) ws.read(incoming, ec);
    });
  }
  ~ScriptedServer() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    // The thread finishes once its client is gone. In the test the server is declared before the
    // runtime and the task, so it is destroyed after them.
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::string authorization;

 private:
  // Members are built in this order: the acceptor needs the context, and the thread uses both.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Filled by the task's handlers and read by the test; every access to the two results takes the
// lock.
struct Events {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::variant<WebSocketMessage, NetworkError>> received;
  // The outer optional says whether the task completed, the inner one whether it did so with an
  // error.
  std::optional<std::optional<NetworkError>> completed;

  template <class F>
  bool waitUntil(F done) {
    // The predicate runs with the lock held, so it must read the fields directly and not lock
    // again. After ten seconds the result is false.
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 10s, [&] { return done(); });
  }
};

// One receive() delivers one result, so the handler asks again after each message and stops after
// an error.
void receiveAll(const WebSocketTaskPtr& task, const std::shared_ptr<Events>& events) {
  // The handler holds the task weakly; a strong pointer would let the task and its pending handler
  // keep each other alive.
  task->receive([weak = std::weak_ptr(task), events](std::variant<WebSocketMessage, NetworkError> result) {
    const bool failed = std::holds_alternative<NetworkError>(result);
    {
      // The lock is released before the next receive(), so a handler called at once from there
      // could take it again.
      std::lock_guard guard(events->lock);
      events->received.push_back(std::move(result));
      events->changed.notify_all();
    }
    if (auto current = weak.lock(); current && !failed) receiveAll(current, events);
  });
}

TEST(BeastWebSocketTest, MessagesUpToTheLimitArriveAndALargerOneEndsTheTask) {
  // 1024 bytes is exactly the limit set below and 1025 is one over it. The 10-byte message would
  // show up as a third result if the task went on.
  ScriptedServer server({1024, 1025, 10});
  asio::AsioRuntime runtime;
  BeastWebSocketFactory factory(runtime);
  WebSocketRequest request;
  request.url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/mac/room";
  request.headers.emplace_back("Authorization", "Bearer t0ken");
  request.maxMessageSize = 1024;
  auto task = factory.makeWebSocketTask(request, runtime.makeQueue("test"));
  ASSERT_TRUE(task);
  auto events = std::make_shared<Events>();
  WebSocketTask::Events handlers;
  handlers.onComplete = [events](std::optional<NetworkError> error) {
    std::lock_guard guard(events->lock);
    events->completed = error;
    events->changed.notify_all();
  };
  // Handlers are set before resume(), so no completion can come before there is someone to hear
  // it.
  task->setEvents(std::move(handlers));
  task->resume();
  receiveAll(task, events);

  // The failed receive and the completion are separate calls, so the wait covers both and assumes
  // no order between them.
  ASSERT_TRUE(events->waitUntil([&] { return events->received.size() >= 2 && events->completed.has_value(); }));
  std::lock_guard guard(events->lock);
  ASSERT_TRUE(std::holds_alternative<WebSocketMessage>(events->received[0]));
  EXPECT_EQ(std::get<WebSocketMessage>(events->received[0]).data.size(), 1024u);
  EXPECT_TRUE(std::holds_alternative<NetworkError>(events->received[1])) << "1025 bytes are over the limit";
  EXPECT_EQ(events->received.size(), 2u) << "nothing after the oversized message";
  EXPECT_TRUE(events->completed->has_value()) << "the task ended with the error";
  EXPECT_EQ(server.authorization, "Bearer t0ken");
  task->cancel(1000, {});
}

struct URLCase {
  std::string name;
  std::string url;
  // Empty when the URL must be refused.
  std::optional<WebSocketURL> expected;
};

class WebSocketURLTest : public ::testing::TestWithParam<URLCase> {};

TEST_P(WebSocketURLTest, Parses) {
  const auto parsed = parseWebSocketURL(GetParam().url);
  // A mismatch ends the test here, so below this line both values are present or both are absent.
  ASSERT_EQ(parsed.has_value(), GetParam().expected.has_value());
  if (!parsed) return;
  EXPECT_EQ(parsed->secure, GetParam().expected->secure);
  EXPECT_EQ(parsed->host, GetParam().expected->host);
  EXPECT_EQ(parsed->port, GetParam().expected->port);
  EXPECT_EQ(parsed->target, GetParam().expected->target);
  EXPECT_EQ(parsed->hostHeader, GetParam().expected->hostHeader);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, WebSocketURLTest,
    ::testing::Values(
        URLCase{"SecureDefaultPort", "wss://relay.test/ws/mac/r",
                WebSocketURL{true, "relay.test", "443", "/ws/mac/r", "relay.test"}},
        URLCase{"PlainWithPortAndQuery", "WS://127.0.0.1:9000/p?sid=a&role=video#frag",
                WebSocketURL{false, "127.0.0.1", "9000", "/p?sid=a&role=video", "127.0.0.1:9000"}},
        URLCase{"IPv6", "ws://[::1]:8080", WebSocketURL{false, "::1", "8080", "/", "[::1]:8080"}},
        URLCase{"QueryWithoutPath", "ws://h?x=1", WebSocketURL{false, "h", "80", "/?x=1", "h"}},
        URLCase{"Https", "https://relay.test/", std::nullopt},
        URLCase{"Credentials", "wss://user:pw@relay.test/", std::nullopt},
        URLCase{"NoHost", "wss://:443/", std::nullopt},
        URLCase{"PortZero", "ws://h:0/", std::nullopt},
        URLCase{"PortTooLarge", "ws://h:65536/", std::nullopt},
        URLCase{"PortNotNumeric", "ws://h:8o/", std::nullopt}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace corvane::platform::net
