/*
 * Plays the network for one connection: bytes and endings from the test collect in members, and
 * serve() matches them with the outstanding read. serve() runs after each receive(), feed, end of
 * stream or read failure, so bytes may arrive before or after the read that wants them. Handlers
 * are posted to the queue from start() instead of being called inline; until start() has run,
 * state reports are dropped and reads stay pending.
 */
#include "platform/fake/fake_connection.hpp"

#include <utility>

namespace corvane::platform::fake {

void FakeConnection::start(base::QueuePtr queue) { queue_ = std::move(queue); }

void FakeConnection::reportState(ConnectionState state) {
  if (!queue_) return;
  // The shared pointer keeps the connection alive until the task runs, so it must be owned by a
  // shared_ptr. The state handler is looked up at that time, not when the report is made.
  queue_->async([self = shared_from_this(), state = std::move(state)] {
    if (self->stateHandler_) self->stateHandler_(state);
  });
}

void FakeConnection::reportReady() { reportState({ConnectionState::Kind::ready, std::nullopt}); }

void FakeConnection::reportWaiting(std::string description, bool isTls) {
  reportState({ConnectionState::Kind::waiting, NetworkError{isTls, std::move(description)}});
}

void FakeConnection::reportFailed(std::string description, bool isTls) {
  reportState({ConnectionState::Kind::failed, NetworkError{isTls, std::move(description)}});
}

void FakeConnection::reportCancelled() { reportState({ConnectionState::Kind::cancelled, std::nullopt}); }

void FakeConnection::receive(std::size_t length, ReceiveHandler handler) {
  // The new read replaces the old one, whose handler then never runs.
  if (pendingReceive_) overlappingReceive_ = true;
  receiveLengths_.push_back(length);
  pendingReceive_ = std::move(handler);
  pendingLength_ = length;
  serve();
}

void FakeConnection::feed(const base::Bytes& bytes) {
  inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
  serve();
}

void FakeConnection::feedFrame(std::uint8_t kind, const base::Bytes& payload) {
  base::Bytes frame(5 + payload.size());
  frame[0] = kind;
  base::putU32(frame.data() + 1, static_cast<std::uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), frame.begin() + 5);
  feed(frame);
}

void FakeConnection::endStream() {
  ended_ = true;
  serve();
}

void FakeConnection::failReceive(NetworkError error) {
  readError_ = std::move(error);
  serve();
}

void FakeConnection::serve() {
  if (!pendingReceive_ || !queue_) return;
  std::optional<NetworkError> error = readError_;
  // A read of 5 with 3 bytes buffered waits; once the stream has ended it gets those 3. An error
  // is served at once, with no data, and leaves the buffered bytes in place.
  if (!error && inbound_.size() < pendingLength_ && !ended_) return;
  const std::size_t count = error ? 0 : std::min(pendingLength_, inbound_.size());
  base::Bytes data(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(count));
  inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(count));
  // Completion is held back until the buffer is drained: after the end, reads of 5 from 8 bytes
  // give 5 without it, then 3 with it.
  const bool complete = ended_ && inbound_.empty();
  auto handler = std::move(pendingReceive_);
  pendingReceive_ = nullptr;
  queue_->async([handler = std::move(handler), data = std::move(data), complete, error]() mutable {
    handler(data.empty() ? base::SharedBuffer() : base::SharedBuffer(std::move(data)), complete, error);
  });
}

void FakeConnection::send(base::SharedBuffer frame, SendHandler handler) {
  sent_.push_back(std::move(frame));
  if (holdSends) {
    heldSends_.push_back(std::move(handler));
    return;
  }
  // The empty entry keeps indexes equal to those of sent_, so completeSend() finds the right frame
  // even when holdSends changes midway.
  heldSends_.push_back(nullptr);
  if (queue_ && handler) {
    queue_->async([handler = std::move(handler)] { handler(std::nullopt); });
  }
}

void FakeConnection::completeSend(std::size_t index, std::optional<NetworkError> error) {
  if (index >= heldSends_.size() || !heldSends_[index] || !queue_) return;
  queue_->async([handler = std::move(heldSends_[index]), error] { handler(error); });
  heldSends_[index] = nullptr;
}

}  // namespace corvane::platform::fake
