/*
 * Serves monitor lists and capture streams for one X display, with each list read by enumerate()
 * on one shared connection. Asynchronous requests are queued as closures for a worker thread
 * started on first use, while the synchronous calls enumerate on the caller's thread, and
 * connectionMutex_ keeps the two apart. Streams are given only the display name, not the shared
 * connection. The connection, the work queue and the watcher each have their own mutex, so a slow
 * enumeration does not hold up the queueing of new requests.
 */
#include "platform/linux/x11/xcb_screen_capture.hpp"

#include "platform/linux/x11/xcb_capture_stream.hpp"
#include "platform/linux/x11/xcb_connection.hpp"

namespace corvane::platform::x11 {

XcbScreenCapture::XcbScreenCapture(std::string displayName) : displayName_(std::move(displayName)) {}

// The flag is set under workMutex_ so that the worker cannot miss it between testing its condition
// and going to sleep. The join comes before the members go because queued closures hold `this`. A
// task that is already running finishes first; tasks still queued are dropped and their
// completions are not called.
XcbScreenCapture::~XcbScreenCapture() {
  {
    std::lock_guard lock(workMutex_);
    stopping_ = true;
  }
  workReady_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::lock_guard lock(watcherMutex_);
  watcher_.reset();
}

CaptureDisplay XcbScreenCapture::toCaptureDisplay(const MonitorInfo& monitor) {
  CaptureDisplay display;
  display.id = monitor.id;
  // On X11 a point is a pixel: the native width is the monitor's width.
  display.width = monitor.width;
  display.height = monitor.height;
  display.pixelWidth = monitor.width;
  display.name = monitor.name;
  return display;
}

std::vector<MonitorInfo> XcbScreenCapture::enumerate(std::string* error) {
  std::lock_guard lock(connectionMutex_);
  // A broken connection may show itself only when it is used, so a first pass that fails is
  // followed by one on a fresh connection. A list read while the connection broke is thrown away,
  // as it may be incomplete.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!connection_ || connection_->hasError()) connection_ = XcbConnection::open(displayName_, error);
    if (!connection_) return {};
    auto list = enumerateMonitors(*connection_);
    if (!connection_->hasError()) return list;
    connection_.reset();
  }
  if (error) *error = "the connection to the X display was lost";
  return {};
}

std::vector<MonitorInfo> XcbScreenCapture::monitors() { return enumerate(nullptr); }

void XcbScreenCapture::getShareableContent(std::function<void(ShareableContentResult)> completion) {
  if (!completion) return;
  std::lock_guard lock(workMutex_);
  if (stopping_) return;
  work_.push_back([this, completion = std::move(completion)] {
    std::string error;
    const auto list = enumerate(&error);
    if (list.empty()) {
      completion(CaptureError{CaptureError::Kind::failed, error.empty() ? "the X display has no monitor" : error});
      return;
    }
    std::vector<CaptureDisplay> displays;
    displays.reserve(list.size());
    for (const auto& m : list) displays.push_back(toCaptureDisplay(m));
    completion(std::move(displays));
  });
  if (!worker_.joinable()) worker_ = std::thread([this] { runWorker(); });
  workReady_.notify_one();
}

void XcbScreenCapture::runWorker() {
  std::unique_lock lock(workMutex_);
  while (true) {
    workReady_.wait(lock, [&] { return stopping_ || !work_.empty(); });
    if (stopping_) return;
    auto task = std::move(work_.front());
    work_.pop_front();
    // Unlocked while the task runs, so that a completion may itself call getShareableContent() and
    // other threads can queue work meanwhile.
    lock.unlock();
    task();
    lock.lock();
  }
}

std::vector<CaptureDisplay> XcbScreenCapture::screens() {
  std::vector<CaptureDisplay> displays;
  for (const auto& m : enumerate(nullptr)) displays.push_back(toCaptureDisplay(m));
  return displays;
}

// Gives 0 when no monitor is marked primary, and also when the list could not be read.
std::uint32_t XcbScreenCapture::mainDisplayID() {
  for (const auto& m : enumerate(nullptr)) {
    if (m.primary) return m.id;
  }
  return 0;
}

std::variant<CaptureStreamPtr, CaptureError> XcbScreenCapture::makeStream(const CaptureDisplay& display,
                                                                        const CaptureConfiguration& configuration,
                                                                        CaptureHandlers handlers,
                                                                        base::QueuePtr screenQueue) {
  return XcbCaptureStream::create(displayName_, display, configuration, std::move(handlers), std::move(screenQueue));
}

void XcbScreenCapture::setOnDisplaysChanged(std::function<void()> onChange) {
  std::lock_guard lock(watcherMutex_);
  watcher_.reset();
  if (!onChange) return;
  watcher_ = std::make_unique<RandrMonitorWatcher>();
  if (!watcher_->start(displayName_, std::move(onChange))) watcher_.reset();
}

}  // namespace corvane::platform::x11
