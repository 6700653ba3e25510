/*
 * Turns a byte stream into frames and back as a chain of callbacks on one serial queue. Once the
 * connection is ready, a header read leads to a payload read in pieces, then to delivery, then to
 * the next header read. Outbound calls hop onto the same queue, put header and payload into one
 * buffer and pass through sendFrame, whose byte count bounds what is waiting. Errors, timeouts and
 * close all end in finish, and callbacks that arrive later look at finished_ before they touch
 * anything.
 */
#include "transport/message_channel.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "protocol/packet_kind.hpp"
#include "protocol/protocol_constants.hpp"
#include "transport/message_codec.hpp"

namespace corvane::transport {

namespace {

// A TLS failure becomes authFailed and loses its description: with a pre-shared key, a wrong
// pairing code shows up as a failed handshake.
TransportError mapError(const platform::NetworkError& error) {
  return error.isTls ? TransportError::authFailed() : TransportError::network(error.description);
}

// Writes five bytes, so `out` must have room for them. Kind 1 with a payload of 300 bytes gives 01
// 00 00 01 2C.
void writeHeader(std::uint8_t* out, std::uint8_t kind, std::size_t length) {
  out[0] = kind;
  base::putU32(out + 1, static_cast<std::uint32_t>(length));
}

}  // namespace

template <class Incoming, class Outgoing>
MessageChannel<Incoming, Outgoing>::MessageChannel(platform::ConnectionPtr connection, base::QueuePtr queue,
                                                   MessageChannelLimits limits)
    : connection_(std::move(connection)), queue_(std::move(queue)), limits_(limits) {}

template <class Incoming, class Outgoing>
MessageChannel<Incoming, Outgoing>::~MessageChannel() {
  // A channel released before it finished must not leave its socket open.
  if (!finished_ && connection_) {
    connection_->setStateHandler({});
    connection_->cancel();
  }
}

template <class Incoming, class Outgoing>
void MessageChannel<Incoming, Outgoing>::start() {
  queue_->async([weak = this->weak_from_this()] {
    auto self = weak.lock();
    // A close that ran before this leaves the connection unstarted.
    if (!self || self->finished_) return;
    // The handler is in place before the connection starts, so no early state is missed. It holds
    // the channel weakly because the channel owns the connection.
    self->connection_->setStateHandler([weak](const platform::ConnectionState& state) {
      if (auto channel = weak.lock()) channel->handleState(state);
    });
    self->connection_->start(self->queue_);
  });
}

template <class Incoming, class Outgoing>
void MessageChannel<Incoming, Outgoing>::handleState(const platform::ConnectionState& state) {
  if (finished_) return;
  using Kind = platform::ConnectionState::Kind;
  // A state without an error gets a default one, so the branches below can read it unchecked.
  const platform::NetworkError error = state.error.value_or(platform::NetworkError{});
  switch (state.kind) {
    case Kind::waiting:
      if (error.isTls) {
        finish(TransportError::authFailed());
        return;
      }
      // Each waiting report restarts the period: the channel gives up only
      // once the path has been unusable for the whole timeout.
      waitingTimer_.cancel();
      // The error is copied into the timer, so the close carries the reason from the latest
      // waiting report.
      waitingTimer_ = queue_->asyncAfter(kWaitingTimeoutSeconds, [weak = this->weak_from_this(), error] {
        if (auto self = weak.lock()) self->finish(TransportError::network(error.description));
      });
      return;
    case Kind::failed:
      finish(mapError(error));
      return;
    case Kind::ready:
      // Left running, this timer would later close a connection that has recovered.
      waitingTimer_.cancel();
      waitingTimer_ = {};
      // Runs before the first read, so the owner hears of readiness before any message. The
      // channel may be finished when it returns, hence the check.
      if (this->onReady) this->onReady();
      if (!finished_) readHeader();
      return;
    case Kind::cancelled:
      finish(std::nullopt);
      return;
    case Kind::setup:
    case Kind::preparing:
      return;
  }
}

template <class Incoming, class Outgoing>
void MessageChannel<Incoming, Outgoing>::readHeader() {
  // No timer is armed for a header, so a peer may stay idle between frames; the stall limit covers
  // payload pieces.
  connection_->receive(kFrameHeaderSize, [weak = this->weak_from_this()](base::SharedBuffer data, bool isComplete,
                                                                         std::optional<platform::NetworkError> error) {
    auto self = weak.lock();
    if (!self || self->finished_) return;
    if (error) {
      self->finish(mapError(*error));
      return;
    }
    // Fewer than five bytes means the stream ended, which closes the channel without an error.
    if (data.size() != kFrameHeaderSize) {
      self->finish(std::nullopt);
      return;
    }
    const std::uint8_t kind = data.data()[0];
    const std::size_t length = base::getU32(data.data() + 1);
    // Checked before any payload is requested, so an oversized announcement costs no memory.
    if (length > protocol::kMaxInboundPayload) {
      self->finish(std::nullopt);
      return;
    }
    if (length == 0) {
      // With no payload there is nothing to receive. isComplete goes along so that an end of
      // stream seen with the header still closes the channel.
      self->deliverThenContinue(kind, base::SharedBuffer(), isComplete);
      return;
    }
    self->readPayload(kind, length);
  });
}

template <class Incoming, class Outgoing>
void MessageChannel<Incoming, Outgoing>::readPayload(std::uint8_t kind, std::size_t length) {
  // The pieces arrive in separate callbacks, so the frame's progress is kept in members, reset
  // here for each frame with a payload.
  frameKind_ = kind;
  frameLength_ = length;
  frameBytes_ = {};
  readPiece();
}

template <class Incoming, class Outgoing>
void MessageChannel<Incoming, Outgoing>::readPiece() {
  // Each piece is as large as what has arrived so far (within bounds), so the
  // memory held stays within twice the bytes received.
  const std::size_t received = frameBytes_.size();
  // If the bounds were 64 and 1024 KiB, a frame of 300 KiB would be read as 64, 64, 128 and the
  // remaining 44.
  const std::size_t piece = std::min(
      frameLength_ - received, std::clamp(received, protocol::kFirstFramePieceBytes, protocol::kLargestFramePieceBytes));
  // Armed again for each piece, so a large frame may take longer in total than the stall limit.
  armFrameTimer();
  connection_->receive(piece, [weak = this->weak_from_this(), piece](base::SharedBuffer data, bool isComplete,
                                                                     std::optional<platform::NetworkError> error) {
    auto self = weak.lock();
    if (!self || self->finished_) return;
    // Stopped as soon as the receive returns; otherwise it could close a channel that is merely
    // idle after the frame.
    self->frameTimer_.cancel();
    self->frameTimer_ = {};
    if (error) {
      self->finish(mapError(*error));
      return;
    }
    if (data.size() != piece) {
      self->finish(std::nullopt);
      return;
    }
    // The whole payload came in one piece, so the received buffer is passed on without a copy into
    // frameBytes_.
    if (self->frameBytes_.empty() && piece == self->frameLength_) {
      self->deliverThenContinue(self->frameKind_, std::move(data), isComplete);
      return;
    }
    self->frameBytes_.insert(self->frameBytes_.end(), data.data(), data.data() + data.size());
    if (self->frameBytes_.size() == self->frameLength_) {
      base::SharedBuffer payload(std::move(self->frameBytes_));
      self->frameBytes_ = {};
      self->deliverThenContinue(self->frameKind_, std::move(payload), isComplete);
      return;
    }
    // The stream ended inside a payload; the partial frame is dropped, not delivered.
    if (isComplete) {
      self->finish(std::nullopt);
      return;
    }
    self->readPiece();
  });
}

template <class Incoming, class Outgoing>
void MessageChannel<Incoming, Outgoing>::armFrameTimer() {
  frameTimer_.cancel();
  frameTimer_ = queue_->asyncAfter(limits_.frameStallSeconds, [weak = this->weak_from_this()] {
    if (auto self = weak.lock()) self->finish(TransportError::network(kFrameStalledText));
  });
}

template <class Incoming, class Outgoing>
void MessageChannel<Incoming, Outgoing>::deliverThenContinue(std::uint8_t kind, base::SharedBuffer payload,
                                                             bool streamEnded) {
  // Delivery comes before the end-of-stream test, so a last frame that arrives together with the
  // end is not lost.
  deliverPacket(*this, kind, std::move(payload));
  // The receiver may have closed the channel while handling the frame.
  if (finished_) return;
  if (streamEnded) {
    finish(std::nullopt);
  } else {
    readHeader();
  }
}

template <class Incoming, class Outgoing>
void MessageChannel<Incoming, Outgoing>::send(Outgoing message) {
  queue_->async([weak = this->weak_from_this(), message = std::move(message)] {
    auto self = weak.lock();
    if (!self || self->finished_) return;
    auto text = MessageCodec<Incoming, Outgoing>::encode(message);
    // A message that cannot be encoded is dropped and the channel stays open.
    if (!text) return;
    base::Bytes frame(text->size() + kFrameHeaderSize);
    writeHeader(frame.data(), static_cast<std::uint8_t>(protocol::PacketKind::json), text->size());
    std::memcpy(frame.data() + kFrameHeaderSize, text->data(), text->size());
    // The result is ignored here; if the frame exceeds the queue limit, sendFrame closes the
    // channel and the owner learns of it through onClose.
    self->sendFrame(base::SharedBuffer(std::move(frame)), [](std::optional<platform::NetworkError>) {});
  });
}

template <class Incoming, class Outgoing>
bool MessageChannel<Incoming, Outgoing>::sendFrame(base::SharedBuffer frame,
                                                   platform::Connection::SendHandler handler) {
  // Read before the frame is moved away. With a limit of 100 and 60 bytes queued, a frame of 40
  // still fits and one of 50 closes the channel.
  const std::size_t size = frame.size();
  // One frame alone always goes, however large; a peer that leaves earlier
  // ones unread cannot make the helper queue without end.
  if (queuedBytes_ > 0 && queuedBytes_ + size > limits_.maxQueuedOutboundBytes) {
    finish(TransportError::network(kPeerNotReadingText));
    return false;
  }
  // Added before the call, so a completion that comes back at once finds its bytes already
  // counted.
  queuedBytes_ += size;
  connection_->send(std::move(frame), [weak = this->weak_from_this(), size, handler = std::move(handler)](
                                          std::optional<platform::NetworkError> error) {
    // The minimum keeps the unsigned count from wrapping below zero. The handler below runs even
    // when the channel is gone, so the sender still gets its answer.
    if (auto self = weak.lock()) self->queuedBytes_ -= std::min(size, self->queuedBytes_);
    if (handler) handler(std::move(error));
  });
  return true;
}

template <class Incoming, class Outgoing>
void MessageChannel<Incoming, Outgoing>::sendPacket(std::uint8_t kind, base::SharedBuffer payload,
                                                    PacketCompletion completion) {
  // `mutable` lets the lambda move the payload on; a copy left behind here would keep writeFrame
  // from framing it in place.
  queue_->async([weak = this->weak_from_this(), kind, payload = std::move(payload),
                 completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    // The header's length field has 32 bits, so a larger payload is refused with false while the
    // channel stays open.
    if (!self || self->finished_ || payload.size() > std::numeric_limits<std::uint32_t>::max()) {
      if (completion) completion(false);
      return;
    }
    self->writeFrame(kind, std::move(payload),
                     [completion = std::move(completion)](std::optional<platform::NetworkError> error) {
                       if (completion) completion(!error);
                     });
  });
}

template <class Incoming, class Outgoing>
void MessageChannel<Incoming, Outgoing>::writeFrame(std::uint8_t kind, base::SharedBuffer payload,
                                                    platform::Connection::SendHandler handler) {
  // Zero-copy when the producer left room for the header and gave up its
  // copy of the buffer; otherwise one new buffer of exactly n + 5 bytes.
  base::SharedBuffer frame;
  // An empty span means the buffer cannot be framed in place, and the copying branch is taken.
  if (auto span = payload.claimFrame(kFrameHeaderSize); !span.empty()) {
    writeHeader(span.data(), kind, payload.size());
    frame = payload.expandedToFrame(kFrameHeaderSize);
  } else {
    base::Bytes bytes(payload.size() + kFrameHeaderSize);
    writeHeader(bytes.data(), kind, payload.size());
    if (!payload.empty()) std::memcpy(bytes.data() + kFrameHeaderSize, payload.data(), payload.size());
    frame = base::SharedBuffer(std::move(bytes));
  }
  // Drops this function's reference, so an original that was copied is not held here during the
  // send.
  payload = {};
  // Shared because either the connection's completion or the refusal branch below calls it:
  // sendFrame discards its handler uncalled when it returns false.
  auto held = std::make_shared<platform::Connection::SendHandler>(std::move(handler));
  if (!sendFrame(std::move(frame), [held](std::optional<platform::NetworkError> error) {
        if (*held) (*held)(std::move(error));
      })) {
    // finish has already run at this point, so onClose comes before this failed completion.
    if (*held) (*held)(platform::NetworkError{false, kPeerNotReadingText});
  }
}

template <class Incoming, class Outgoing>
void MessageChannel<Incoming, Outgoing>::close() {
  // Queued behind sends made earlier by the same thread, so those are handed to the connection
  // first.
  queue_->async([weak = this->weak_from_this()] {
    if (auto self = weak.lock()) self->finish(std::nullopt);
  });
}

template <class Incoming, class Outgoing>
void MessageChannel<Incoming, Outgoing>::finish(std::optional<TransportError> error) {
  if (finished_) return;
  // Set before anything else, so a call that comes back in from cancel or onClose returns at the
  // check above, and the first reason is the one reported.
  finished_ = true;
  waitingTimer_.cancel();
  waitingTimer_ = {};
  frameTimer_.cancel();
  frameTimer_ = {};
  frameBytes_ = {};
  // Removing the handler first keeps the resulting cancelled state from
  // coming back as a second close.
  connection_->setStateHandler({});
  connection_->cancel();
  // Taken out of the member so that the callback outlives its own call even if
  // the owner replaces it meanwhile.
  auto onClose = std::move(this->onClose);
  // A moved-from std::function has an unspecified value, so it is emptied explicitly.
  this->onClose = nullptr;
  if (onClose) onClose(error);
  // Clearing the callbacks breaks the cycles between the channel and its owner.
  this->onReady = nullptr;
  this->onMessage = nullptr;
  this->onBinary = nullptr;
  this->onPacket = nullptr;
  // Cleared again in case the owner assigned a new callback during the call above.
  this->onClose = nullptr;
}

// The member definitions live in this source file, so these two instantiations are what other
// sources link against; another pair of message types needs its own line.
template class MessageChannel<protocol::ClientMessage, protocol::ServerMessage>;
template class MessageChannel<protocol::ServerMessage, protocol::ClientMessage>;

}  // namespace corvane::transport
