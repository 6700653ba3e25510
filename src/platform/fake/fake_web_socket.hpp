#pragma once

// Fake WebSockets: the factory records every task it made; each task records
// what was sent and how it was cancelled, and lets the test play the relay
// (open, texts, binaries, a close frame, a broken connection). Events are
// posted to the task's queue, so tests run them with runUntilIdle(). Sends
// complete successfully unless the task has ended or `failSends` is set.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/web_socket.hpp"

namespace corvane::platform::fake {

class FakeWebSocketTask final : public WebSocketTask, public std::enable_shared_from_this<FakeWebSocketTask> {
 public:
  FakeWebSocketTask(WebSocketRequest request, base::QueuePtr queue);

  void setEvents(Events events) override;
  void resume() override;
  void receive(ReceiveHandler handler) override;
  void sendText(std::string text, SendHandler handler) override;
  void sendBinary(base::SharedBuffer data, SendHandler handler) override;
  void sendPing(SendHandler onPong) override;
  void cancel(std::uint16_t code, std::string reason) override;

  // The relay's side.
  void open();
  void deliverText(std::string text);
  void deliverBinary(base::SharedBuffer data);
  // A close frame: onClose, the receive fails, onComplete without error.
  void peerClose(std::uint16_t code, std::optional<std::string> reason);
  // A broken connection: the receive fails, onComplete with the error.
  void fail(std::string description);
  // Answers every outstanding ping.
  void answerPings();

  const WebSocketRequest request;
  bool resumed = false;
  bool cancelled = false;
  std::optional<std::uint16_t> cancelCode;
  std::string cancelReason;
  std::vector<std::string> sentTexts;
  std::vector<base::SharedBuffer> sentBinaries;
  std::size_t pingCount = 0;
  bool failSends = false;
  bool hasPendingReceive() const { return static_cast<bool>(receiveHandler_); }
  std::string header(const std::string& name) const;

 private:
  void post(std::function<void()> task);
  void deliver(std::variant<WebSocketMessage, NetworkError> result);

  base::QueuePtr queue_;
  Events events_;
  ReceiveHandler receiveHandler_;
  std::deque<WebSocketMessage> unread_;
  std::vector<SendHandler> pongHandlers_;
  bool ended_ = false;
};

class FakeWebSocketFactory final : public WebSocketFactory {
 public:
  WebSocketTaskPtr makeWebSocketTask(WebSocketRequest request, base::QueuePtr queue) override;

  std::vector<std::shared_ptr<FakeWebSocketTask>> tasks;
  std::shared_ptr<FakeWebSocketTask> last() const { return tasks.empty() ? nullptr : tasks.back(); }
};

}  // namespace corvane::platform::fake
