/*
 * Runs a thread that sleeps in poll until the X connection or an eventfd becomes readable or a
 * timeout ends, then runs posted tasks, handles events and closes the round. post and the
 * destructor wake it through the eventfd. The connection is borrowed: it is not closed here and
 * must outlive this object.
 */
#include "platform/linux/x11/xcb_event_thread.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace corvane::platform::x11 {

std::unique_ptr<XcbEventThread> XcbEventThread::start(xcb_connection_t* connection, Handlers handlers) {
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return nullptr;
  std::unique_ptr<XcbEventThread> thread(new XcbEventThread(connection, std::move(handlers), wakeFd));
  thread->thread_ = std::thread([self = thread.get()] { self->run(); });
  return thread;
}

XcbEventThread::XcbEventThread(xcb_connection_t* connection, Handlers handlers, int wakeFd)
    : connection_(connection), handlers_(std::move(handlers)), wakeFd_(wakeFd) {}

XcbEventThread::~XcbEventThread() {
  // Set before wake, so the woken thread sees it and leaves; the eventfd is closed only after the
  // join.
  stopping_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  ::close(wakeFd_);
}

void XcbEventThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake();
}

void XcbEventThread::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

void XcbEventThread::run() {
  while (!stopping_) {
    const bool broken = xcb_connection_has_error(connection_) != 0;
    // A broken connection is left out of poll, which ignores negative descriptors, and the timeout
    // is dropped; otherwise the loop could spin. Posted tasks still run.
    const int timeout = broken || !handlers_.nextTimeoutMs ? -1 : handlers_.nextTimeoutMs();
    pollfd fds[2] = {{broken ? -1 : xcb_get_file_descriptor(connection_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    ::poll(fds, 2, timeout);
    if (stopping_) break;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
    }
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
    // Read after the tasks because a task waiting for a reply can move events into XCB's own
    // queue, where poll does not see them.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      if (handlers_.onEvent) handlers_.onEvent(*event);
      std::free(event);
    }
    if (handlers_.onRoundEnd) handlers_.onRoundEnd();
  }
}

}  // namespace corvane::platform::x11
