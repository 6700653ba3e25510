/*
 * Turns test calls into listener callbacks: the report helpers build a state, and reportState
 * posts it to the queue kept by start(). The factory shares ownership of each listener it makes,
 * so a test drives the same object the consumer received.
 */
#include "platform/fake/fake_listener.hpp"

#include <utility>

namespace corvane::platform::fake {

void FakeListener::start(base::QueuePtr queue) { queue_ = std::move(queue); }

void FakeListener::reportState(ListenerState state) {
  if (!queue_) return;  // a listener that was never started reports nothing
  // The strong reference keeps the listener alive until the task has run. The handler is read
  // inside the task, so one set after the report was posted is still the one called.
  queue_->async([self = shared_from_this(), state = std::move(state)] {
    if (self->stateHandler_) self->stateHandler_(state);
  });
}

void FakeListener::reportReady(std::uint16_t port) {
  reportState(ListenerState{ListenerState::Kind::ready, std::nullopt, port});
}

void FakeListener::reportWaiting(std::string description) {
  reportState(ListenerState{ListenerState::Kind::waiting, NetworkError{false, std::move(description)}, 0});
}

void FakeListener::reportFailed(std::string description) {
  reportState(ListenerState{ListenerState::Kind::failed, NetworkError{false, std::move(description)}, 0});
}

void FakeListener::reportConnection(ConnectionPtr connection) {
  if (!queue_) return;
  queue_->async([self = shared_from_this(), connection = std::move(connection)] {
    if (self->connectionHandler_) self->connectionHandler_(connection);
  });
}

std::variant<ListenerPtr, NetworkError> FakeListenerFactory::makeListener(const ListenerParameters& parameters) {
  // Counted before the error check, so a refused attempt raises attempts() but adds nothing to
  // listeners().
  ++attempts_;
  if (creationError) return *creationError;
  auto listener = std::make_shared<FakeListener>(parameters);
  listeners_.push_back(listener);
  return ListenerPtr(listener);
}

}  // namespace corvane::platform::fake
