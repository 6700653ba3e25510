/*
 * Plays both ends of a WebSocket in memory, with the test in the peer's role. An incoming message
 * goes to the handler waiting in receive(), or is kept in order until the next receive() asks for
 * it. Callbacks go through post(), so they run when the task's queue does. cancel(), peerClose()
 * and fail() each set ended_, after which new traffic is dropped or answered with an error.
 */
#include "platform/fake/fake_web_socket.hpp"

namespace corvane::platform::fake {

FakeWebSocketTask::FakeWebSocketTask(WebSocketRequest request, base::QueuePtr queue)
    : request(std::move(request)), queue_(std::move(queue)) {}

void FakeWebSocketTask::post(std::function<void()> task) { queue_->async(std::move(task)); }

std::string FakeWebSocketTask::header(const std::string& name) const {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return {};
}

void FakeWebSocketTask::setEvents(Events events) { events_ = std::move(events); }

void FakeWebSocketTask::resume() { resumed = true; }

// Holds one handler at a time: a second call before a message arrives replaces the first handler.
// Once the task has ended, the handler gets the error even if unread_ still holds messages.
void FakeWebSocketTask::receive(ReceiveHandler handler) {
  if (ended_) {
    post([handler = std::move(handler)] { handler(NetworkError{false, "Socket is not connected"}); });
    return;
  }
  receiveHandler_ = std::move(handler);
  if (!unread_.empty()) {
    auto message = std::move(unread_.front());
    unread_.pop_front();
    deliver(std::move(message));
  }
}

void FakeWebSocketTask::deliver(std::variant<WebSocketMessage, NetworkError> result) {
  auto handler = std::move(receiveHandler_);
  // A moved-from std::function has an unspecified value, so the slot is cleared explicitly; the
  // tests of receiveHandler_ depend on it. Clearing before the post also lets the handler call
  // receive() again.
  receiveHandler_ = nullptr;
  post([handler = std::move(handler), result = std::move(result)] { handler(result); });
}

void FakeWebSocketTask::sendText(std::string text, SendHandler handler) {
  if (!ended_) sentTexts.push_back(text);
  // The outcome is settled now, not when the queue runs. A send refused by failSends is still
  // recorded in sentTexts.
  const bool ok = !ended_ && !failSends;
  post([handler = std::move(handler), ok] {
    if (handler) handler(ok ? std::nullopt : std::optional(NetworkError{false, "send failed"}));
  });
}

void FakeWebSocketTask::sendBinary(base::SharedBuffer data, SendHandler handler) {
  if (!ended_) sentBinaries.push_back(data);
  const bool ok = !ended_ && !failSends;
  post([handler = std::move(handler), ok] {
    if (handler) handler(ok ? std::nullopt : std::optional(NetworkError{false, "send failed"}));
  });
}

void FakeWebSocketTask::sendPing(SendHandler onPong) {
  if (ended_) {
    post([onPong = std::move(onPong)] { onPong(NetworkError{false, "Socket is not connected"}); });
    return;
  }
  ++pingCount;
  pongHandlers_.push_back(std::move(onPong));
}

void FakeWebSocketTask::answerPings() {
  auto handlers = std::move(pongHandlers_);
  pongHandlers_.clear();
  for (auto& handler : handlers) post([handler = std::move(handler)] { handler(std::nullopt); });
}

// Ends the task silently: a waiting receive and unanswered pings are dropped uncalled. Clearing
// events_ also mutes an onOpen or onComplete already posted, because those look events_ up when
// they run.
void FakeWebSocketTask::cancel(std::uint16_t code, std::string reason) {
  if (cancelled) return;
  cancelled = true;
  cancelCode = code;
  cancelReason = std::move(reason);
  ended_ = true;
  events_ = {};
  receiveHandler_ = nullptr;
  pongHandlers_.clear();
}

void FakeWebSocketTask::open() {
  if (ended_) return;
  post([self = shared_from_this()] {
    if (self->events_.onOpen) self->events_.onOpen();
  });
}

void FakeWebSocketTask::deliverText(std::string text) {
  if (ended_) return;
  WebSocketMessage message{true, base::SharedBuffer::copyOf(text)};
  if (receiveHandler_) {
    deliver(std::move(message));
  } else {
    unread_.push_back(std::move(message));
  }
}

void FakeWebSocketTask::deliverBinary(base::SharedBuffer data) {
  if (ended_) return;
  WebSocketMessage message{false, std::move(data)};
  if (receiveHandler_) {
    deliver(std::move(message));
  } else {
    unread_.push_back(std::move(message));
  }
}

void FakeWebSocketTask::peerClose(std::uint16_t code, std::optional<std::string> reason) {
  if (ended_) return;
  ended_ = true;
  // onClose runs from this copy, so a cancel() before the queue runs does not mute it, unlike
  // onComplete below.
  auto events = events_;
  post([events, code, reason] {
    if (events.onClose) events.onClose(code, reason);
  });
  if (receiveHandler_) deliver(NetworkError{false, "Socket is not connected"});
  post([self = shared_from_this()] {
    if (self->events_.onComplete) self->events_.onComplete(std::nullopt);
  });
}

void FakeWebSocketTask::fail(std::string description) {
  if (ended_) return;
  ended_ = true;
  if (receiveHandler_) deliver(NetworkError{false, description});
  post([self = shared_from_this(), description] {
    if (self->events_.onComplete) self->events_.onComplete(NetworkError{false, description});
  });
}

WebSocketTaskPtr FakeWebSocketFactory::makeWebSocketTask(WebSocketRequest request, base::QueuePtr queue) {
  auto task = std::make_shared<FakeWebSocketTask>(std::move(request), std::move(queue));
  tasks.push_back(task);
  return task;
}

}  // namespace corvane::platform::fake
