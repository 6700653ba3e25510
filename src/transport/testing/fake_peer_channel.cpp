/*
 * Plays the far end of a channel under the test's control. The phone-side triggers and close() go
 * through run(), which posts to the queue if there is one and otherwise calls in place. The send
 * methods record what the host hands over, and both ways of ending meet in finish(), which takes
 * effect once. mutex_ guards the records, flags and held completions, but is released before a
 * completion or callback runs, so that either may call back into the channel.
 */
#include "transport/testing/fake_peer_channel.hpp"

#include <utility>

namespace corvane::transport::testing {

FakePeerChannel::FakePeerChannel(base::QueuePtr queue, bool isRemote) : queue_(std::move(queue)), isRemote_(isRemote) {}

// Must be called without mutex_ held: with no queue the task runs before this returns, and
// finish() locks the same non-recursive mutex. With a queue, the channel has to be owned by a
// shared_ptr for shared_from_this() to work.
void FakePeerChannel::run(base::Task task) {
  if (queue_) {
    // Keep the channel alive until its queued callback ran, like a real
    // channel whose queue holds it.
    queue_->async([self = shared_from_this(), task = std::move(task)] { task(); });
  } else {
    task();
  }
}

void FakePeerChannel::start() {
  std::lock_guard lock(mutex_);
  started_ = true;
}

void FakePeerChannel::send(protocol::ServerMessage message) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  sent_.push_back(std::move(message));
}

void FakePeerChannel::sendPacket(std::uint8_t kind, base::SharedBuffer payload, PacketCompletion completion) {
  bool finished = false;
  PacketMode mode = PacketMode::hold;
  {
    std::lock_guard lock(mutex_);
    finished = finished_;
    mode = packetMode_;
    if (!finished) {
      packets_.push_back({kind, std::move(payload)});
      if (mode == PacketMode::hold) {
        // An empty completion is held too, so heldPacketCount() counts packets, not callbacks.
        held_.push_back(std::move(completion));
        return;
      }
    }
  }
  if (!completion) return;
  if (finished) {
    completion(false);
  } else {
    // Hold mode has already returned above, so false here means refuseAtOnce; the refused packet
    // still stays in packets_.
    completion(mode == PacketMode::acceptAtOnce);
  }
}

void FakePeerChannel::close() {
  {
    std::lock_guard lock(mutex_);
    ++closeCalls_;
  }
  run([this] { finish(std::nullopt); });
}

void FakePeerChannel::triggerReady() {
  run([this] {
    if (onReady) onReady();
  });
}

void FakePeerChannel::deliver(protocol::ClientMessage message) {
  run([this, message = std::move(message)]() mutable {
    if (onMessage) onMessage(std::move(message));
  });
}

void FakePeerChannel::deliverPacket(std::uint8_t kind, base::SharedBuffer payload) {
  run([this, kind, payload = std::move(payload)]() mutable {
    if (onPacket) onPacket(kind, std::move(payload));
  });
}

void FakePeerChannel::triggerClose(std::optional<transport::TransportError> error) {
  run([this, error = std::move(error)] { finish(error); });
}

void FakePeerChannel::finish(std::optional<transport::TransportError> error) {
  std::vector<PacketCompletion> held;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    ++closeReports_;
    held.swap(held_);
  }
  // Packets still in flight when the transport ends were never delivered.
  for (auto& completion : held) {
    if (completion) completion(false);
  }
  // Taken out before the fields are cleared, so onClose already sees a channel with no callbacks
  // left.
  auto report = std::move(onClose);
  onReady = nullptr;
  onMessage = nullptr;
  onBinary = nullptr;
  onPacket = nullptr;
  onClose = nullptr;
  if (report) report(std::move(error));
}

void FakePeerChannel::setPacketMode(PacketMode mode) {
  std::lock_guard lock(mutex_);
  packetMode_ = mode;
}

std::size_t FakePeerChannel::completeHeldPackets(bool accepted, std::size_t count) {
  std::vector<PacketCompletion> due;
  {
    std::lock_guard lock(mutex_);
    // The default count of SIZE_MAX is cut to what is held. With three held and a count of 2, the
    // two oldest complete and the third stays.
    const std::size_t n = std::min(count, held_.size());
    due.assign(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.begin() + n));
    // Removed before any completion runs, so a packet that a completion sends in hold mode waits
    // for a later call.
    held_.erase(held_.begin(), held_.begin() + n);
  }
  for (auto& completion : due) {
    if (completion) completion(accepted);
  }
  return due.size();
}

std::size_t FakePeerChannel::heldPacketCount() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

bool FakePeerChannel::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool FakePeerChannel::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

int FakePeerChannel::closeCalls() const {
  std::lock_guard lock(mutex_);
  return closeCalls_;
}

int FakePeerChannel::closeReports() const {
  std::lock_guard lock(mutex_);
  return closeReports_;
}

std::vector<protocol::ServerMessage> FakePeerChannel::sentMessages() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<FakePeerChannel::SentPacket> FakePeerChannel::sentPackets() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

void FakePeerChannel::clearSent() {
  std::lock_guard lock(mutex_);
  sent_.clear();
  packets_.clear();
}

}  // namespace corvane::transport::testing
