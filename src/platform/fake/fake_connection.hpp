#pragma once

// A Connection fake for channel tests. The test plays the network: it reports
// states, feeds inbound bytes (served to the one outstanding receive, in the
// exact sizes asked for), ends the stream or fails a read, and inspects every
// frame sent. Sends complete at once with success unless `holdSends` is set,
// in which case the test completes them. Everything is delivered on the queue
// given to start(), so it runs under the manual runtime's virtual time.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/network.hpp"

namespace corvane::platform::fake {

class FakeConnection final : public Connection, public std::enable_shared_from_this<FakeConnection> {
 public:
  // Connection
  void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
  void start(base::QueuePtr queue) override;
  void receive(std::size_t length, ReceiveHandler handler) override;
  void send(base::SharedBuffer frame, SendHandler handler) override;
  void cancel() override { ++cancelCalls_; }

  // The network's side.
  void reportState(ConnectionState state);
  void reportReady();
  void reportWaiting(std::string description, bool isTls = false);
  void reportFailed(std::string description, bool isTls = false);
  void reportCancelled();
  void feed(const base::Bytes& bytes);
  // A frame: kind, big-endian length, payload.
  void feedFrame(std::uint8_t kind, const base::Bytes& payload);
  // The peer finished its stream: the outstanding read (and every later one)
  // gets what is left, possibly nothing, with isComplete set.
  void endStream();
  void failReceive(NetworkError error);

  // With holdSends set, sends wait for completeSend().
  bool holdSends = false;
  void completeSend(std::size_t index, std::optional<NetworkError> error = std::nullopt);

  // Inspection.
  bool started() const { return queue_ != nullptr; }
  bool hasStateHandler() const { return static_cast<bool>(stateHandler_); }
  int cancelCalls() const { return cancelCalls_; }
  const std::vector<base::SharedBuffer>& sentFrames() const { return sent_; }
  // Sizes of every receive asked for, in order.
  const std::vector<std::size_t>& receiveLengths() const { return receiveLengths_; }
  bool receivePending() const { return static_cast<bool>(pendingReceive_); }
  // True if a receive was ever issued while another was outstanding.
  bool overlappingReceive() const { return overlappingReceive_; }

 private:
  void serve();

  base::QueuePtr queue_;
  StateHandler stateHandler_;
  ReceiveHandler pendingReceive_;
  std::size_t pendingLength_ = 0;
  std::deque<std::uint8_t> inbound_;
  bool ended_ = false;
  std::optional<NetworkError> readError_;
  std::vector<base::SharedBuffer> sent_;
  std::vector<SendHandler> heldSends_;
  std::vector<std::size_t> receiveLengths_;
  bool overlappingReceive_ = false;
  int cancelCalls_ = 0;
};

}  // namespace corvane::platform::fake
