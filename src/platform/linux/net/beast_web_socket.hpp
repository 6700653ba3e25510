#pragma once

// platform::WebSocketFactory over Boost.Beast: ws:// in the clear and wss://
// with TLS verified against the system's CA store (peer verification, host
// name check and SNI). Each task runs on its own strand of the runtime's
// pool: one read and one write in flight, later sends queued behind the write
// in the order they were issued; events and completions are posted to the
// task's queue. Incoming messages above the request's limit fail the read,
// so a peer cannot make the task hold more than one message of that size.

#include "platform/web_socket.hpp"

namespace corvane::platform::asio {
class AsioRuntime;
}

namespace corvane::platform::net {

using asio::AsioRuntime;

class BeastWebSocketFactory final : public WebSocketFactory {
 public:
  explicit BeastWebSocketFactory(AsioRuntime& runtime);
  ~BeastWebSocketFactory() override;

  // Null when the URL is not ws:// or wss:// with a host, or no TLS context
  // can be made.
  WebSocketTaskPtr makeWebSocketTask(WebSocketRequest request, base::QueuePtr queue) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The parts of a ws:// or wss:// URL the client needs; exposed for tests.
struct WebSocketURL {
  bool secure = false;
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // explicit or the scheme's default
  std::string target;  // path and query, at least "/"
  std::string hostHeader;
};
std::optional<WebSocketURL> parseWebSocketURL(std::string_view url);

}  // namespace corvane::platform::net
