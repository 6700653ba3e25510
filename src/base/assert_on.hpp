#pragma once

// CORVANE_ASSERT_ON(queue): debug builds stop at once when a method bound to
// a queue runs anywhere else. Components that live on one queue (the server,
// sessions, the display registry, the injector) put it at the top of their
// queue-bound methods, so a callback that forgot to hop queues is caught
// where it happens instead of as a data race later. Release builds compile
// it away. A null queue (a component built without a runtime) is not
// checked.

#include <cstdio>
#include <cstdlib>

#include "base/queue.hpp"

namespace corvane::base::detail {

inline void assertOn(const Queue* queue, const char* file, int line, const char* function) {
  if (!queue || queue->isCurrent()) return;
  std::fprintf(stderr, "%s:%d: %s must run on queue \"%s\"\n", file, line, function, queue->label().c_str());
  std::abort();
}

template <class Q>
const Queue* queuePointer(const Q& queue) {
  if constexpr (requires { queue.get(); }) {
    return queue.get();
  } else {
    return &queue;
  }
}

}  // namespace corvane::base::detail

#ifdef NDEBUG
#define CORVANE_ASSERT_ON(queue) ((void)0)
#else
#define CORVANE_ASSERT_ON(queue) \
  ::corvane::base::detail::assertOn(::corvane::base::detail::queuePointer(queue), __FILE__, __LINE__, __func__)
#endif
