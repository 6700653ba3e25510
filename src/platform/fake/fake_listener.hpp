#pragma once

// ListenerFactory and Listener fakes for tests. The factory records the
// parameters of every listener it creates (or refuses to create one while a
// creation error is set); the test then plays the network stack through each
// listener: state reports and new connections, delivered on the queue given
// to start(), even after the listener was cancelled (so that late reports of
// a replaced listener can be tested).

#include <memory>
#include <optional>
#include <vector>

#include "platform/network.hpp"

namespace corvane::platform::fake {

class FakeListener final : public Listener, public std::enable_shared_from_this<FakeListener> {
 public:
  explicit FakeListener(ListenerParameters parameters) : parameters_(std::move(parameters)) {}

  // Listener
  void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
  void setNewConnectionHandler(ConnectionHandler handler) override { connectionHandler_ = std::move(handler); }
  void start(base::QueuePtr queue) override;
  void cancel() override { ++cancelCalls_; }

  // The network stack's side (posted to the start queue).
  void reportState(ListenerState state);
  void reportReady(std::uint16_t port);
  void reportWaiting(std::string description);
  void reportFailed(std::string description);
  void reportConnection(ConnectionPtr connection);

  const ListenerParameters& parameters() const { return parameters_; }
  bool started() const { return queue_ != nullptr; }
  bool cancelled() const { return cancelCalls_ > 0; }
  int cancelCalls() const { return cancelCalls_; }

 private:
  ListenerParameters parameters_;
  base::QueuePtr queue_;
  StateHandler stateHandler_;
  ConnectionHandler connectionHandler_;
  int cancelCalls_ = 0;
};

class FakeListenerFactory final : public ListenerFactory {
 public:
  // While set, makeListener fails with this error.
  std::optional<NetworkError> creationError;

  std::variant<ListenerPtr, NetworkError> makeListener(const ListenerParameters& parameters) override;

  // Every listener created, oldest first.
  const std::vector<std::shared_ptr<FakeListener>>& listeners() const { return listeners_; }
  std::shared_ptr<FakeListener> last() const { return listeners_.empty() ? nullptr : listeners_.back(); }
  int attempts() const { return attempts_; }

 private:
  std::vector<std::shared_ptr<FakeListener>> listeners_;
  int attempts_ = 0;
};

}  // namespace corvane::platform::fake
