/*
 * Captures one monitor on a thread that paces itself by a deadline and hands frames to the
 * consumer's queue. create connects and checks the monitor, start launches Core::run, and each due
 * interval runs tick, which picks a rectangle, grabs, converts and delivers. Callers reach the
 * thread through lists and flags under Core::mutex and the condition variable. finish is the
 * single way out of run and settles what is still waiting. The atomics gate and queued are shared
 * with posted deliveries, which can outlive the stream.
 */
#include "platform/linux/x11/xcb_capture_stream.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/linux/media/frame_placement.hpp"
#include "platform/linux/media/frame_pool.hpp"
#include "platform/linux/x11/randr_monitors.hpp"
#include "platform/linux/media/swscale_converter.hpp"
#include "platform/linux/x11/xcb_connection.hpp"
#include "platform/linux/x11/xcb_screen_grabber.hpp"

namespace corvane::platform::x11 {

using media::FramePool;
using media::ImageLayout;
using media::ImagePlanes;
using media::SwscaleConverter;

namespace {

// Presentation times are on the host media clock, which the production
// runtime reads from CLOCK_MONOTONIC as well.
double hostTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// After a reconfiguration every frame counts as new for this long: the
// consumer drops frames captured before it learned of the change, and a
// still screen would otherwise never send the new picture.
constexpr double kFreshAfterReconfiguration = 0.25;


CaptureError failure(std::string description) { return CaptureError{CaptureError::Kind::failed, std::move(description)}; }

const MonitorInfo* findMonitor(const std::vector<MonitorInfo>& monitors, std::uint32_t id) {
  for (const auto& m : monitors) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

}  // namespace

// Held by the stream and by the thread's lambda, so run can go on using it after the stream object
// is gone.
struct XcbCaptureStream::Core {
  std::uint32_t displayId = 0;
  CaptureHandlers handlers;
  // Shared with the deliveries in flight, so that one already running can
  // finish even while the stream is being destroyed.
  std::shared_ptr<const std::function<void(ScreenFrame)>> onScreenFrame;
  base::QueuePtr screenQueue;
  // Deliveries already posted check this before calling the handler.
  std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(true);
  // Deliveries posted to the screen queue and not yet run.
  std::shared_ptr<std::atomic<int>> queued = std::make_shared<std::atomic<int>>(0);

  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by mutex.
  CaptureConfiguration configuration;
  // A change waiting for the capture thread; the completion travels with it and is called once the
  // change is applied or refused, or the stream ends.
  struct Update {
    CaptureConfiguration configuration;
    CaptureCompletion completion;
  };
  std::vector<Update> updates;
  std::vector<CaptureCompletion> stopCompletions;
  bool started = false;
  bool stopRequested = false;
  // Once set, nothing more is added to the lists: updateConfiguration and stop answer by
  // themselves.
  bool finished = false;

  // Owned by the capture thread once started.
  std::unique_ptr<XcbConnection> connection;
  std::unique_ptr<XcbScreenGrabber> grabber;
  SwscaleConverter converter;
  std::shared_ptr<FramePool> pool;
  MonitorInfo monitor;
  // The thread's own copy of the configuration, read without the lock; it changes only between
  // ticks.
  CaptureConfiguration active;
  double freshUntil = 0;

  PixelRect captureRect() const;
  void run(CaptureCompletion startCompletion);
  // One interval's work; returns an error when capture cannot go on.
  std::optional<CaptureError> tick();
  bool deliver(ScreenFrame frame);
  void finish(std::optional<CaptureError> fatal);
};

// Gives the rectangle to read in root coordinates, clipped to the monitor. On a monitor at (1920,
// 0), a source of x 10.5 and width 100 spans pixels 10 to 111, so it starts at 1930 and is 101
// wide. A source wholly outside the monitor falls back to the whole monitor.
PixelRect XcbCaptureStream::Core::captureRect() const {
  const PixelRect whole{monitor.x, monitor.y, monitor.width, monitor.height};
  if (!active.sourceRect) return whole;
  // A point is a pixel on X11; partly covered pixels are included.
  const Rect& r = *active.sourceRect;
  const auto left = static_cast<std::int32_t>(std::floor(r.x));
  const auto top = static_cast<std::int32_t>(std::floor(r.y));
  const auto right = static_cast<std::int32_t>(std::ceil(r.maxX()));
  const auto bottom = static_cast<std::int32_t>(std::ceil(r.maxY()));
  const PixelRect inside = PixelRect{monitor.x + left, monitor.y + top, right - left, bottom - top}.intersect(whole);
  return inside.empty() ? whole : inside;
}

bool XcbCaptureStream::Core::deliver(ScreenFrame frame) {
  if (queued->load() >= active.queueDepth) return false;
  ++*queued;
  screenQueue->async([gate = gate, queued = queued, handler = onScreenFrame, frame = std::move(frame)]() mutable {
    // Lowered before the handler runs, so queued counts waiting deliveries and not the one being
    // handled.
    --*queued;
    if (gate->load() && *handler) (*handler)(std::move(frame));
  });
  return true;
}

std::optional<CaptureError> XcbCaptureStream::Core::tick() {
  if (grabber->broken()) return failure("the connection to the X display was lost");
  grabber->drainEvents();
  if (grabber->takeScreenChanged()) {
    const auto monitors = enumerateMonitors(grabber->connection());
    const MonitorInfo* now = findMonitor(monitors, displayId);
    if (!now) return failure("the display was disconnected");
    if (!(*now == monitor)) {
      monitor = *now;
      grabber->invalidate();
    }
  }
  // The consumer is behind: leave the damage pending for a later interval.
  if (queued->load() >= active.queueDepth) return std::nullopt;
  // Acquired before checkChanged, so that with no free buffer the change is not looked at and
  // stays for a later interval.
  auto buffer = pool->acquire(active.width, active.height, active.pixelFormat);
  if (!buffer) return std::nullopt;

  const PixelRect rect = captureRect();
  // Taken before the grab, so the presentation time is when reading began, not when conversion
  // ended.
  const double now = hostTimeNow();
  const bool changed = grabber->checkChanged(rect, active.showsCursor) || now < freshUntil;
  if (!changed) {
    buffer.reset();
    deliver(ScreenFrame{nullptr, now, FrameStatus::idle, active.generation, std::nullopt});
    return std::nullopt;
  }

  const XcbScreenGrabber::Image image = grabber->grab(rect, active.showsCursor);
  // A failed read on a live connection is not fatal: the interval is skipped and the grabber
  // invalidated, because checkChanged has already been asked about this change.
  if (!image.pixels) {
    if (grabber->broken()) return failure("the connection to the X display was lost");
    grabber->invalidate();
    return std::nullopt;
  }

  // A source rectangle fills the frame: its whole-pixel bounds are what the
  // frame says it shows, so the picture and the stated region agree.
  const media::FramePlacement place =
      media::placeInFrame(*buffer, image.width, image.height, active.scalesToFit && !active.sourceRect);
  const ImagePlanes planes = media::planesAt(*buffer, place);
  const ImageLayout layout = active.pixelFormat == PixelFormat::nv12 ? ImageLayout::nv12 : ImageLayout::bgra;
  if (!converter.convert(image.pixels, image.stride, image.width, image.height, layout, place.width, place.height,
                         planes)) {
    return std::nullopt;
  }
  ScreenFrame frame{std::move(buffer), now, FrameStatus::complete, active.generation, std::nullopt};
  if (active.sourceRect) {
    // Relative to the monitor: a rectangle at root x 1930 on a monitor at 1920 is reported as 10.
    frame.sourceRect = Rect{static_cast<double>(rect.x - monitor.x), static_cast<double>(rect.y - monitor.y),
                            static_cast<double>(rect.width), static_cast<double>(rect.height)};
  }
  deliver(std::move(frame));
  return std::nullopt;
}

void XcbCaptureStream::Core::run(CaptureCompletion startCompletion) {
  grabber = std::make_unique<XcbScreenGrabber>(std::move(connection));
  // Looked up again because the monitor may have gone since create checked it.
  const auto monitors = enumerateMonitors(grabber->connection());
  const MonitorInfo* found = findMonitor(monitors, displayId);
  std::optional<CaptureError> error;
  if (!found) {
    error = failure("the display is not connected");
  } else if (grabber->connection().rootBitsPerPixel() != 32) {
    error = failure("the X display uses " + std::to_string(grabber->connection().rootBitsPerPixel()) +
                    " bits per pixel; capture needs 32");
  } else {
    monitor = *found;
    std::lock_guard lock(mutex);
    active = configuration;
    error = media::configurationProblem(active, monitor.width, monitor.height);
  }
  if (error) {
    {
      // finished is set before the completion is called, so an update made from inside it is
      // refused at once instead of queued.
      std::lock_guard lock(mutex);
      finished = true;
    }
    gate->store(false);
    if (startCompletion) startCompletion(error);
    // No fatal error is passed: the start completion has already reported it, so onStopped stays
    // silent.
    finish(std::nullopt);
    return;
  }
  pool = FramePool::create(active.queueDepth);
  if (startCompletion) startCompletion(std::nullopt);

  using SteadyClock = std::chrono::steady_clock;
  auto interval = [&] {
    // Zero or a negative interval means 60 frames per second, about 16.7 ms apart.
    const double seconds = active.minimumFrameInterval > 0 ? active.minimumFrameInterval : 1.0 / 60;
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
  };
  auto deadline = SteadyClock::now();
  std::optional<CaptureError> fatal;
  while (true) {
    std::vector<Update> updates;
    {
      std::unique_lock lock(mutex);
      // Wakes for a stop, an update or the deadline, whichever is first. A stop wins over updates:
      // those left in the list are failed by finish.
      wake.wait_until(lock, deadline, [&] { return stopRequested || !this->updates.empty(); });
      if (stopRequested) break;
      // Swapped out so that completions run without the mutex and may call back into the stream.
      updates.swap(this->updates);
    }
    for (auto& update : updates) {
      // A refused configuration leaves the current one running, and its completion gets the
      // problem.
      auto invalid = media::configurationProblem(update.configuration, monitor.width, monitor.height);
      if (!invalid) {
        const bool rateChanged = update.configuration.minimumFrameInterval != active.minimumFrameInterval;
        active = update.configuration;
        {
          std::lock_guard lock(mutex);
          configuration = active;
        }
        pool->setCapacity(active.queueDepth);
        grabber->invalidate();
        freshUntil = hostTimeNow() + kFreshAfterReconfiguration;
        // Without this, going from a 1 s interval to 0.1 s could still wait out the rest of the
        // old second.
        if (rateChanged) deadline = SteadyClock::now();
      }
      if (update.completion) update.completion(invalid);
    }
    const auto now = SteadyClock::now();
    // An update woke the thread early: wait on for the same deadline, so that updates alone do not
    // speed up the frames.
    if (now < deadline) continue;
    // The next frame is due one interval after this one really starts: a late
    // tick must not be followed by a short gap, or frames would come faster
    // than the minimum interval allows.
    deadline = now + interval();
    fatal = tick();
    if (fatal) break;
  }
  finish(fatal);
}

void XcbCaptureStream::Core::finish(std::optional<CaptureError> fatal) {
  std::vector<Update> updates;
  std::vector<CaptureCompletion> stops;
  {
    // Setting finished and emptying the lists under one lock means no completion can slip in after
    // the swap and be lost.
    std::lock_guard lock(mutex);
    finished = true;
    updates.swap(this->updates);
    stops.swap(stopCompletions);
  }
  // Must come before the gate is closed, since it checks the gate itself; if the destructor has
  // already closed it, the error is dropped.
  if (fatal && gate->load() && handlers.onStopped) handlers.onStopped(*fatal);
  gate->store(false);
  for (auto& update : updates) {
    if (update.completion) update.completion(failure("the capture stream has stopped"));
  }
  grabber.reset();
  pool.reset();
  // Stop completions run on the screen queue behind every delivery already
  // posted: once they run, no handler can follow.
  for (auto& completion : stops) {
    if (completion) screenQueue->async([completion = std::move(completion)] { completion(std::nullopt); });
  }
}

XcbCaptureStream::XcbCaptureStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}

std::variant<CaptureStreamPtr, CaptureError> XcbCaptureStream::create(const std::string& displayName,
                                                                    const CaptureDisplay& display,
                                                                    const CaptureConfiguration& configuration,
                                                                    CaptureHandlers handlers,
                                                                    base::QueuePtr screenQueue) {
  if (!screenQueue) return failure("no queue to deliver frames on");
  std::string error;
  auto connection = XcbConnection::open(displayName, &error);
  if (!connection) return failure(error);
  const auto monitors = enumerateMonitors(*connection);
  if (!findMonitor(monitors, display.id)) return failure("the display is not connected");

  auto core = std::make_shared<Core>();
  core->displayId = display.id;
  // onScreenFrame is moved out first; the handlers moved next no longer carry it, so deliveries
  // must use this shared copy.
  core->onScreenFrame = std::make_shared<const std::function<void(ScreenFrame)>>(std::move(handlers.onScreenFrame));
  core->handlers = std::move(handlers);
  core->screenQueue = std::move(screenQueue);
  core->configuration = configuration;
  core->connection = std::move(connection);
  return CaptureStreamPtr(new XcbCaptureStream(std::move(core)));
}

XcbCaptureStream::~XcbCaptureStream() {
  {
    // Set under the mutex so that the thread cannot miss it between testing its condition and
    // going to sleep.
    std::lock_guard lock(core_->mutex);
    core_->stopRequested = true;
  }
  core_->gate->store(false);
  core_->wake.notify_all();
  if (thread_.joinable()) {
    // Released from one of its own completions: the thread holds the core
    // and ends by itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void XcbCaptureStream::start(CaptureCompletion completion) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->started || core_->stopRequested) {
      if (completion) completion(failure(core_->started ? "the capture stream already started" : "the capture stream was stopped"));
      return;
    }
    core_->started = true;
  }
  thread_ = std::thread([core = core_, completion = std::move(completion)]() mutable { core->run(std::move(completion)); });
}

void XcbCaptureStream::updateConfiguration(const CaptureConfiguration& configuration, CaptureCompletion completion) {
  std::unique_lock lock(core_->mutex);
  if (core_->finished || core_->stopRequested) {
    lock.unlock();
    if (completion) completion(failure("the capture stream has stopped"));
    return;
  }
  if (!core_->started) {
    // Nothing is running yet: run reads and checks this configuration when the stream starts, and
    // the completion is called right here on the caller's thread.
    core_->configuration = configuration;
    lock.unlock();
    if (completion) completion(std::nullopt);
    return;
  }
  core_->updates.push_back({configuration, std::move(completion)});
  lock.unlock();
  core_->wake.notify_all();
}

void XcbCaptureStream::stop(CaptureCompletion completion) {
  std::unique_lock lock(core_->mutex);
  core_->stopRequested = true;
  // No thread will empty the list, so the completion is posted from here, behind the deliveries
  // already queued. stopRequested stays set, which makes a later start fail.
  if (!core_->started || core_->finished) {
    lock.unlock();
    core_->gate->store(false);
    if (completion) core_->screenQueue->async([completion = std::move(completion)] { completion(std::nullopt); });
    return;
  }
  core_->stopCompletions.push_back(std::move(completion));
  lock.unlock();
  core_->wake.notify_all();
}

}  // namespace corvane::platform::x11
