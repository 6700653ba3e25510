#pragma once

// XcbEventThread: the one thread shape every X watcher here needs. It waits
// on an XCB connection's descriptor and on a wake-up descriptor, runs the
// tasks posted to it, hands each event read to its owner, and after every
// round tells the owner that a burst of events has been read (so an owner
// reports one change per burst, not one per event).
//
// The owner's handlers run on this thread only, and so may use the
// connection without a lock. Once the connection broke it is no longer
// polled; posted tasks still run (every request on it fails at once).
// Destruction stops and joins the thread; nothing runs after it returns.

#include <xcb/xcb.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane::platform::x11 {

class XcbEventThread {
 public:
  struct Handlers {
    // One event as read from the connection (freed after the call).
    std::function<void(const xcb_generic_event_t& event)> onEvent;
    // After each round of waiting: posted tasks ran and every queued event
    // was handed over.
    std::function<void()> onRoundEnd;
    // Milliseconds the next wait may last (-1: until an event or a task).
    std::function<int()> nextTimeoutMs;
  };

  // Starts the thread over `connection`, which must outlive this object.
  // Null when the wake-up descriptor cannot be made.
  static std::unique_ptr<XcbEventThread> start(xcb_connection_t* connection, Handlers handlers);
  ~XcbEventThread();

  XcbEventThread(const XcbEventThread&) = delete;
  XcbEventThread& operator=(const XcbEventThread&) = delete;

  // Runs `task` on the thread at its next round.
  void post(std::function<void()> task);

 private:
  XcbEventThread(xcb_connection_t* connection, Handlers handlers, int wakeFd);
  void run();
  void wake();

  xcb_connection_t* const connection_;
  const Handlers handlers_;
  const int wakeFd_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

}  // namespace corvane::platform::x11
