#pragma once

// Helpers for callbacks that must not keep their target alive. Anything that
// calls back later (queued work, timers, platform completions, callbacks
// installed on another component) captures a weak pointer and does nothing
// once the target is gone.

#include <memory>
#include <utility>

namespace corvane::base {

// Wraps `f(T& self, args...)` into a callable that runs only while `target`
// still exists:  onX = weakCallback(weak_from_this(), [](Self& s, int v) { ... });
template <class T, class F>
auto weakCallback(std::weak_ptr<T> target, F f) {
  return [target = std::move(target), f = std::move(f)](auto&&... args) {
    if (auto self = target.lock()) f(*self, std::forward<decltype(args)>(args)...);
  };
}

template <class T, class F>
auto weakCallback(const std::shared_ptr<T>& target, F f) {
  return weakCallback(std::weak_ptr<T>(target), std::move(f));
}

}  // namespace corvane::base
