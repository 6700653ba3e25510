#pragma once

// A client WebSocket as the relay channel and the relay bridge need it: one
// task per socket, created with its request and the queue its events arrive
// on. Modelled after what those two do with a socket, not after any library.
// Real implementation: platform/linux/net/beast_web_socket (Boost.Beast, ws://
// and wss:// with the system's CA store); fake: platform/fake.
//
// Order of events when the peer closes: onClose (its close frame), then the
// outstanding receive fails, then onComplete with no error. A transport
// failure fails the receive and ends in onComplete with the error. Every
// handler and event runs on the task's queue. Sends may be issued from any
// thread; they reach the wire in the order they were issued.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/queue.hpp"
#include "platform/network.hpp"

namespace corvane::platform {

struct WebSocketRequest {
  std::string url;  // ws://host[:port]/path?query or wss://...
  std::vector<std::pair<std::string, std::string>> headers;
  // Larger incoming messages fail the receive (and end the task).
  std::size_t maxMessageSize = 1 << 20;
  // Connecting, TLS and the HTTP upgrade together.
  double connectTimeoutSeconds = 60.0;
};

struct WebSocketMessage {
  bool isText = false;
  base::SharedBuffer data;
};

class WebSocketTask {
 public:
  virtual ~WebSocketTask() = default;

  struct Events {
    std::function<void()> onOpen;
    // The peer's close frame: its code and its reason when it is UTF-8.
    std::function<void(std::uint16_t code, std::optional<std::string> reason)> onClose;
    // The task ended, with the transport error if there was one. Last event.
    std::function<void(std::optional<NetworkError> error)> onComplete;
  };

  using ReceiveHandler = std::function<void(std::variant<WebSocketMessage, NetworkError> result)>;
  using SendHandler = std::function<void(std::optional<NetworkError> error)>;

  // Set before resume(); cleared by passing empty events.
  virtual void setEvents(Events events) = 0;
  // Connects and upgrades.
  virtual void resume() = 0;
  // One receive outstanding at a time.
  virtual void receive(ReceiveHandler handler) = 0;
  virtual void sendText(std::string text, SendHandler handler) = 0;
  virtual void sendBinary(base::SharedBuffer data, SendHandler handler) = 0;
  // A protocol ping; `onPong` runs when the pong arrives, or with the error
  // that ended the task first.
  virtual void sendPing(SendHandler onPong) = 0;
  // Sends a close frame with the code and reason and ends the task; later
  // operations fail quietly and no more events are reported.
  virtual void cancel(std::uint16_t code, std::string reason) = 0;
};

using WebSocketTaskPtr = std::shared_ptr<WebSocketTask>;

class WebSocketFactory {
 public:
  virtual ~WebSocketFactory() = default;
  virtual WebSocketTaskPtr makeWebSocketTask(WebSocketRequest request, base::QueuePtr queue) = 0;
};

}  // namespace corvane::platform
