/*
 * Runs one relay WebSocket from connection to a single teardown. start() hops to `queue`, where
 * connect() creates the task, installs its events, arms the handshake deadline and begins a
 * receive loop that re-arms itself after each message. Text messages drive the handshake, and
 * binary ones are opened by the cipher and delivered as packets. Outgoing messages hop to
 * `sendQueue`, where sendFrame() takes the task and cipher from SendState and seals. Its
 * `finished` flag is the latch between the two sides: once set, results are dropped and sends
 * fail.
 */
#include "transport/relay/relay_channel.hpp"

#include "protocol/json_value.hpp"
#include "protocol/packet_kind.hpp"
#include "transport/message_codec.hpp"

namespace corvane::transport::relay {

namespace {

// The span borrows the characters, so the string must outlive its use.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// A known code or a known reason is enough, and both are tested before the normal code. Close 1000
// with "auth_failed" is therefore still an authentication failure, while 1000 with another reason
// is orderly. A code such as 1011 without a reason becomes "Relay closed (1011)".
std::optional<TransportError> transportErrorForClose(std::uint16_t code, const std::optional<std::string>& reason) {
  if (code == kCloseAuthFailed || reason == kReasonAuthFailed) return TransportError::authFailed();
  if (code == kCloseMacOffline || reason == kReasonMacOffline) return TransportError::macOffline();
  if (code == kCloseNormal) return std::nullopt;
  if (reason && !reason->empty()) return TransportError::network(*reason);
  return TransportError::network("Relay closed (" + std::to_string(code) + ")");
}

template <class Incoming, class Outgoing>
RelayChannel<Incoming, Outgoing>::RelayChannel(RelayChannelParameters parameters)
    : url_(std::move(parameters.url)),
      hostTokenHeader_(std::move(parameters.hostTokenHeader)),
      makeCipherOnReady_(std::move(parameters.makeCipherOnReady)),
      queue_(std::move(parameters.queue)),
      sendQueue_(std::move(parameters.sendQueue)),
      webSockets_(std::move(parameters.webSockets)),
      receiveCipher_(parameters.cipher) {
  // The initializer list has already copied this pointer into receiveCipher_, so it can be moved
  // here. Both directions share one cipher object; on the phone side both stay null until "ready".
  sendState_.cipher = std::move(parameters.cipher);
}

template <class Incoming, class Outgoing>
RelayChannel<Incoming, Outgoing>::~RelayChannel() {
  // Released before it finished: the socket must not stay open.
  handshakeTimer_.cancel();
  keepaliveTimer_.cancel();
  platform::WebSocketTaskPtr task;
  {
    std::lock_guard guard(sendLock_);
    // teardown() has already taken the task and told the owner. Otherwise the socket is cancelled
    // here without calling onClose.
    if (sendState_.finished) return;
    sendState_.finished = true;
    task = std::move(sendState_.task);
  }
  if (task) {
    task->setEvents({});
    task->cancel(kCloseNormal, {});
  }
}

template <class Incoming, class Outgoing>
void RelayChannel<Incoming, Outgoing>::start() {
  // Held weakly, so a channel released before this work runs never connects.
  queue_->async([weak = this->weak_from_this()] {
    if (auto self = weak.lock()) self->connect();
  });
}

template <class Incoming, class Outgoing>
void RelayChannel<Incoming, Outgoing>::connect() {
  {
    std::lock_guard guard(sendLock_);
    // startRequested_ is never reset, so a channel connects at most once and a repeated start()
    // does nothing. Starting after close() does nothing either.
    if (sendState_.finished || sendState_.task || startRequested_) return;
    startRequested_ = true;
  }
  if (!url_ || !webSockets_) {
    // No task is stored yet, so teardown() only marks the channel finished and reports the error
    // through onClose.
    teardown(TransportError::network("Invalid relay URL"), std::nullopt, {});
    return;
  }
  platform::WebSocketRequest request;
  request.url = *url_;
  if (hostTokenHeader_) request.headers.emplace_back("Authorization", "Bearer " + *hostTokenHeader_);
  request.maxMessageSize = kRelayMaxMessageSize;
  request.connectTimeoutSeconds = 60.0;
  auto task = webSockets_->makeWebSocketTask(std::move(request), queue_);
  if (!task) {
    teardown(TransportError::network("Invalid relay URL"), std::nullopt, {});
    return;
  }

  const auto weak = this->weak_from_this();
  platform::WebSocketTask::Events events;
  events.onClose = [weak](std::uint16_t code, std::optional<std::string> reason) {
    if (auto self = weak.lock()) self->handlePeerClose(code, reason);
  };
  events.onComplete = [weak](std::optional<platform::NetworkError> error) {
    if (auto self = weak.lock()) self->handleComplete(error);
  };
  // Installed before resume(), so that no event can arrive without a handler.
  task->setEvents(std::move(events));
  {
    std::lock_guard guard(sendLock_);
    // From here sendFrame() finds a task. It does not test isReady_, so a channel built with a
    // cipher hands frames to the task even before "ready"; one that waits for its cipher fails
    // them until then.
    sendState_.task = task;
  }

  // One deadline for the connection, the upgrade, the relay's token check and
  // its "ready": a relay that never answers costs a socket for 12 s at most.
  handshakeTimer_.cancel();
  handshakeTimer_ = queue_->asyncAfter(kRelayHandshakeTimeoutSeconds, [weak] {
    auto self = weak.lock();
    // A deadline that still fires after "ready" must not end a working channel.
    if (!self || self->isReady_) return;
    self->teardown(TransportError::network("Relay handshake timed out"), kCloseNormal, {});
  });
  task->resume();
  receiveNext(task);
}

template <class Incoming, class Outgoing>
void RelayChannel<Incoming, Outgoing>::receiveNext(const platform::WebSocketTaskPtr& task) {
  // The task keeps the handler until it runs, so the handler holds the task
  // weakly: a strong reference would keep both alive for ever when the
  // socket's loop stops before the receive completes.
  task->receive([weak = this->weak_from_this(), weakTask = std::weak_ptr<platform::WebSocketTask>(task)](
                    std::variant<platform::WebSocketMessage, platform::NetworkError> result) {
    auto self = weak.lock();
    auto current = weakTask.lock();
    if (!self || !current) return;
    {
      std::lock_guard guard(self->sendLock_);
      // A result that arrives after teardown is dropped, and the loop ends because nothing re-arms
      // it.
      if (self->sendState_.finished) return;
    }
    if (auto* error = std::get_if<platform::NetworkError>(&result)) {
      auto closeError = self->pendingCloseError_ ? self->pendingCloseError_
                                                 : std::optional(TransportError::network(error->description));
      self->teardown(closeError, std::nullopt, {});
      return;
    }
    self->handleMessage(std::get<platform::WebSocketMessage>(result));
    // handleMessage() can itself end the channel, for example on a frame that does not open, so
    // the flag is read again before the next receive. Re-arming only after handling keeps one
    // receive outstanding and messages in order.
    bool finished = false;
    {
      std::lock_guard guard(self->sendLock_);
      finished = self->sendState_.finished;
    }
    if (!finished) self->receiveNext(current);
  });
}

template <class Incoming, class Outgoing>
void RelayChannel<Incoming, Outgoing>::handleMessage(const platform::WebSocketMessage& message) {
  // Text is the relay's own signalling, in the clear; binary messages are sealed frames from the
  // other end.
  if (message.isText) {
    // After "ready" the relay's texts (answers to our pings) carry nothing.
    if (!isReady_) handleReadyText(message.data.text());
    return;
  }
  // Whatever the reason a frame does not open (too short, replayed, forged,
  // no cipher yet), the relay or someone behind it is tampering: close.
  if (!receiveCipher_) {
    teardown(TransportError::authFailed(), kCloseAuthFailed, std::string(kReasonAuthFailed));
    return;
  }
  auto opened = receiveCipher_->open(message.data.span());
  if (std::holds_alternative<RelayCipherError>(opened)) {
    teardown(TransportError::authFailed(), kCloseAuthFailed, std::string(kReasonAuthFailed));
    return;
  }
  // A reference into `opened`, so the payload can be moved out instead of copied.
  auto& frame = std::get<OpenedFrame>(opened);
  deliverPacket(*this, frame.kind, std::move(frame.payload));
}

template <class Incoming, class Outgoing>
void RelayChannel<Incoming, Outgoing>::handleReadyText(std::string_view text) {
  const auto parsed = protocol::parseJson(text);
  // Text that is not a valid "ready" is ignored, not treated as an error. The deadline keeps
  // running, so a "ready" without a usable "sid" on the phone side ends in "Relay handshake timed
  // out" unless a good one follows.
  if (!parsed.value || !parsed.value->isObject()) return;
  const auto* type = parsed.value->find("type");
  if (!type || type->kind != protocol::JsonValue::Kind::string || type->text != "ready") return;
  if (makeCipherOnReady_) {
    const auto* sid = parsed.value->find("sid");
    if (!sid || sid->kind != protocol::JsonValue::Kind::string || sid->text.empty()) return;
    auto cipher = makeCipherOnReady_(sid->text);
    if (!cipher) return;
    // Needs no lock, as only `queue` reads it. The send side's reference below is read on
    // `sendQueue` and does need one; that guard ends with this block, so the lock is free when
    // onReady runs.
    receiveCipher_ = cipher;
    std::lock_guard guard(sendLock_);
    sendState_.cipher = std::move(cipher);
  }
  isReady_ = true;
  handshakeTimer_.cancel();
  handshakeTimer_ = {};
  startKeepalive();
  // Called last, when the cipher is in place and the deadline is gone, so the callback can send at
  // once.
  if (this->onReady) this->onReady();
}

template <class Incoming, class Outgoing>
void RelayChannel<Incoming, Outgoing>::startKeepalive() {
  keepaliveTimer_.cancel();
  keepaliveTimer_ = queue_->scheduleRepeating(
      kRelayKeepaliveSeconds, kRelayKeepaliveSeconds, kRelayKeepaliveLeewaySeconds,
      [weak = this->weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        platform::WebSocketTaskPtr task;
        {
          std::lock_guard guard(self->sendLock_);
          if (self->sendState_.finished) return;
          // Copied under the lock and used after it, so the lock is not held during the socket
          // call.
          task = self->sendState_.task;
        }
        // The result is ignored: the receive loop and the socket events are what end the channel.
        if (task) task->sendText("ping", [](std::optional<platform::NetworkError>) {});
      });
}

template <class Incoming, class Outgoing>
void RelayChannel<Incoming, Outgoing>::handlePeerClose(std::uint16_t code, const std::optional<std::string>& reason) {
  // Null for an orderly close, which onClose then receives as no error; code 4004 gives
  // macOffline.
  pendingCloseError_ = transportErrorForClose(code, reason);
  // Remembered so that a later "completed" report cannot replace it, even
  // when the close was an orderly one.
  closedByPeer_ = true;
  teardown(pendingCloseError_, std::nullopt, {});
}

template <class Incoming, class Outgoing>
void RelayChannel<Incoming, Outgoing>::handleComplete(const std::optional<platform::NetworkError>& error) {
  // A completion without an error counts as an orderly end. If a close event came first,
  // teardown() has already run and this call changes nothing.
  if (!error || closedByPeer_) {
    teardown(pendingCloseError_, std::nullopt, {});
    return;
  }
  teardown(pendingCloseError_ ? pendingCloseError_ : std::optional(TransportError::network(error->description)),
           std::nullopt, {});
}

template <class Incoming, class Outgoing>
void RelayChannel<Incoming, Outgoing>::send(Outgoing message) {
  // Encoding also happens on `sendQueue`, off the caller's thread. A message that cannot be
  // encoded is dropped without notice, since send() has no completion.
  sendQueue_->async([weak = this->weak_from_this(), message = std::move(message)] {
    auto self = weak.lock();
    if (!self) return;
    auto text = MessageCodec<Incoming, Outgoing>::encode(message);
    if (!text) return;
    self->sendFrame(static_cast<std::uint8_t>(protocol::PacketKind::json), bytesOf(*text), {});
  });
}

template <class Incoming, class Outgoing>
void RelayChannel<Incoming, Outgoing>::sendPacket(std::uint8_t kind, base::SharedBuffer payload,
                                                  PacketCompletion completion) {
  // The lambda owns the payload, which keeps the span passed to sendFrame() valid. It is mutable
  // so that the completion can be moved out.
  sendQueue_->async([weak = this->weak_from_this(), kind, payload = std::move(payload),
                     completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) {
      if (completion) completion(false);
      return;
    }
    self->sendFrame(kind, payload.span(), std::move(completion));
  });
}

template <class Incoming, class Outgoing>
void RelayChannel<Incoming, Outgoing>::sendFrame(std::uint8_t kind, std::span<const std::uint8_t> payload,
                                                 PacketCompletion completion) {
  platform::WebSocketTaskPtr task;
  std::shared_ptr<RelayCipher> cipher;
  {
    // Copies of both pointers keep the objects alive if teardown() runs on `queue` while this
    // frame is being sealed.
    std::lock_guard guard(sendLock_);
    if (!sendState_.finished) {
      task = sendState_.task;
      cipher = sendState_.cipher;
    }
  }
  // Not connected yet, no cipher yet, or finished: the frame fails now and is not kept for later.
  if (!task || !cipher) {
    if (completion) completion(false);
    return;
  }
  // Sealing takes the next sequence number, and the peer refuses a number that does not rise.
  // Sealing and sending must therefore stay together on `sendQueue`.
  auto sealed = cipher->seal(kind, payload);
  if (!std::holds_alternative<base::SharedBuffer>(sealed)) {
    if (completion) completion(false);
    return;
  }
  task->sendBinary(std::get<base::SharedBuffer>(std::move(sealed)),
                   [completion = std::move(completion)](std::optional<platform::NetworkError> error) {
                     // True means the socket reported no error, not that the peer opened the
                     // frame.
                     if (completion) completion(!error);
                   });
}

template <class Incoming, class Outgoing>
void RelayChannel<Incoming, Outgoing>::close() {
  // Teardown belongs to `queue`, so onClose has not necessarily run when close() returns.
  queue_->async([weak = this->weak_from_this()] {
    if (auto self = weak.lock()) self->teardown(std::nullopt, kCloseNormal, {});
  });
}

template <class Incoming, class Outgoing>
void RelayChannel<Incoming, Outgoing>::teardown(std::optional<TransportError> error,
                                                std::optional<std::uint16_t> closeCode, std::string reason) {
  platform::WebSocketTaskPtr task;
  {
    std::lock_guard guard(sendLock_);
    // The first caller wins: its error is the one reported, and later calls return here, so
    // onClose runs at most once.
    if (sendState_.finished) return;
    sendState_.finished = true;
    task = std::move(sendState_.task);
  }
  handshakeTimer_.cancel();
  handshakeTimer_ = {};
  keepaliveTimer_.cancel();
  keepaliveTimer_ = {};
  if (task) {
    // Clears the handlers first, so cancelling does not come back as a close or completion event.
    task->setEvents({});
    // Without a code the socket is already closed or broken; cancelling only
    // releases it.
    task->cancel(closeCode.value_or(kCloseNormal), closeCode ? std::move(reason) : std::string());
  }
  // Moved to a local first, so the function stays intact while it runs even if the callback
  // changes this->onClose.
  auto onClose = std::move(this->onClose);
  this->onClose = nullptr;
  if (onClose) onClose(error);
  // Dropping the callbacks releases what they captured, which breaks any cycle in which one of
  // them holds the channel.
  this->onReady = nullptr;
  this->onMessage = nullptr;
  this->onBinary = nullptr;
  this->onPacket = nullptr;
  this->onClose = nullptr;
}

// The template bodies live here and the header declares these instantiations extern, so another
// message pair needs its own line in both places or it will not link.
template class RelayChannel<protocol::ClientMessage, protocol::ServerMessage>;
template class RelayChannel<protocol::ServerMessage, protocol::ClientMessage>;

}  // namespace corvane::transport::relay
