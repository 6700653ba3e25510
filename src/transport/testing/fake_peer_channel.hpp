#pragma once

// A PeerChannel for tests. It records what the host sends (messages and
// packets), lets the test play the phone (ready, messages, packets, close),
// completes packets as the test scripts it, and keeps the channel contract:
// after it finished, onClose has run exactly once, every callback is cleared,
// send does nothing and sendPacket completes with false.
//
// With a queue, every callback is invoked on that queue (like a real channel
// on "pallimo.client-net") and close() finishes there; without one, they run
// at once on the caller's thread. Recording is thread-safe.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/queue.hpp"
#include "transport/peer_channel.hpp"

namespace corvane::transport::testing {

class FakePeerChannel final : public PeerChannel, public std::enable_shared_from_this<FakePeerChannel> {
 public:
  // What happens to a packet handed to sendPacket.
  enum class PacketMode {
    hold,          // kept until the test completes it
    acceptAtOnce,  // completed with true inside sendPacket
    refuseAtOnce,  // completed with false inside sendPacket
  };

  struct SentPacket {
    std::uint8_t kind = 0;
    base::SharedBuffer payload;
  };

  explicit FakePeerChannel(base::QueuePtr queue = nullptr, bool isRemote = false);

  // PeerChannel
  bool isRemote() const override { return isRemote_; }
  void start() override;
  void send(protocol::ServerMessage message) override;
  void sendPacket(std::uint8_t kind, base::SharedBuffer payload, PacketCompletion completion) override;
  void close() override;

  // The phone's side.
  void triggerReady();
  void deliver(protocol::ClientMessage message);
  void deliverPacket(std::uint8_t kind, base::SharedBuffer payload);
  // The transport ends by itself (peer gone, network error).
  void triggerClose(std::optional<transport::TransportError> error = std::nullopt);

  // Packet scripting.
  void setPacketMode(PacketMode mode);
  // Completes the oldest held packets (up to `count`) with `accepted`.
  // Returns how many were completed.
  std::size_t completeHeldPackets(bool accepted, std::size_t count = SIZE_MAX);
  std::size_t heldPacketCount() const;

  // What was recorded.
  bool started() const;
  bool finished() const;
  int closeCalls() const;    // close() calls by the host, including late ones
  int closeReports() const;  // onClose invocations (0 or 1)
  std::vector<protocol::ServerMessage> sentMessages() const;
  std::vector<SentPacket> sentPackets() const;
  void clearSent();

  // The messages of one case, in order: `sentOf<protocol::server::Cursor>()`.
  template <class Case>
  std::vector<Case> sentOf() const {
    std::vector<Case> out;
    for (const auto& message : sentMessages()) {
      if (const auto* value = std::get_if<Case>(&message)) out.push_back(*value);
    }
    return out;
  }

 private:
  void run(base::Task task);
  void finish(std::optional<transport::TransportError> error);

  base::QueuePtr queue_;
  const bool isRemote_;

  mutable std::mutex mutex_;
  bool started_ = false;
  bool finished_ = false;
  int closeCalls_ = 0;
  int closeReports_ = 0;
  PacketMode packetMode_ = PacketMode::acceptAtOnce;
  std::vector<protocol::ServerMessage> sent_;
  std::vector<SentPacket> packets_;
  std::vector<PacketCompletion> held_;
};

}  // namespace corvane::transport::testing
