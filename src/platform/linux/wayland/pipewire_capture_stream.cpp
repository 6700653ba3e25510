#include "platform/linux/wayland/pipewire_capture_stream.hpp"

#include <gio/gio.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/media/frame_placement.hpp"
#include "platform/linux/media/frame_pool.hpp"
#include "platform/linux/media/swscale_converter.hpp"
#include "platform/linux/wayland/mutter_bus.hpp"
#include "platform/linux/wayland/mutter_display_config.hpp"

namespace corvane::platform::wayland {

using media::FramePool;
using media::ImageLayout;
using media::ImagePlanes;
using media::SwscaleConverter;

namespace {

constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kCastSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kCastStreamInterface = "org.gnome.Mutter.ScreenCast.Stream";
constexpr std::uint32_t kCursorHidden = 0;
constexpr std::uint32_t kCursorEmbedded = 1;
constexpr double kFreshAfterReconfiguration = 0.25;
// The compositor records no faster than this for us.
constexpr int kMaxCompositorRate = 60;
// A frame may come this much of an interval before its turn and still go out
// at once: the compositor paces itself to the rate we ask for, and its frames
// reach us with a few milliseconds of jitter.
constexpr double kPacingSlack = 0.25;
constexpr int kDamageRegions = 16;
// How long a new cast waits for its first frame before asking for a
// repaint, and how often it asks again.
constexpr double kFirstFrameWait = 0.3;
constexpr int kMaxRepaintRequests = 10;
// Every this many of those the compositor's recording is restarted too. A
// restart drops the frame in flight, so it leaves a frame a good while to
// come: on a busy machine a first frame can take more than the short wait.
constexpr int kRepaintRequestsARestart = 3;

std::atomic<bool> loseFirstFrameOfNextStream{false};

double hostTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

CaptureError failure(std::string description) { return CaptureError{CaptureError::Kind::failed, std::move(description)}; }

void initPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The rate the compositor is asked to record at: near the configuration's
// own, so that it does not copy frames the stream would drop. Not exactly
// it: the compositor records only as it paints, on its monitor's refresh
// grid, and skips a paint that comes sooner than its minimum interval after
// the last frame; at exactly half a 60 Hz grid the slightest jitter skips
// every other frame and 30 becomes 20. Half again above the rate keeps every
// second paint, and our pacing takes out what is left over.
int compositorRate(const CaptureConfiguration& c) {
  if (c.minimumFrameInterval <= 0) return kMaxCompositorRate;
  return std::clamp(static_cast<int>(std::ceil(1.5 / c.minimumFrameInterval - 0.01)), 1, kMaxCompositorRate);
}

}  // namespace

struct PipeWireCaptureStream::Core : std::enable_shared_from_this<Core> {
  std::shared_ptr<MutterBus> bus;
  LogicalMonitor monitor;
  CaptureHandlers handlers;
  std::shared_ptr<const std::function<void(ScreenFrame)>> onScreenFrame;
  base::QueuePtr screenQueue;
  std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<int>> queued = std::make_shared<std::atomic<int>>(0);

  // Lifecycle, guarded by `mutex`.
  std::mutex mutex;
  bool started = false;
  bool stopRequested = false;
  bool tornDown = false;
  CaptureCompletion startCompletion;
  std::string castPath;
  std::string streamPath;
  std::vector<unsigned> subscriptions;
  CaptureConfiguration configuration;  // before start

  // PipeWire objects, used under the thread loop's lock.
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook streamListener{};
  spa_source* timer = nullptr;
  bool wasStreaming = false;

  // Owned by the PipeWire thread (or a caller holding the loop's lock).
  CaptureConfiguration active;
  spa_video_info_raw format{};
  pw_buffer* held = nullptr;  // the newest frame, kept until a newer one comes
  bool dirty = false;          // `held` not delivered yet
  double heldAt = 0;           // when `held` came from the compositor
  double lastDelivery = -1e9;  // of any frame, idle ones included
  double nextDue = 0;          // the earliest turn of the next new picture
  double lastPresentation = 0;
  int negotiatedRate = 0;
  double freshUntil = 0;
  SwscaleConverter converter;
  std::shared_ptr<FramePool> pool;
  std::atomic<bool> stoppedReported{false};
  std::function<void()> requestRepaint;
  double connectedAt = 0;
  bool anyFrame = false;
  bool loseFirstFrame = false;
  int repaintRequests = 0;

  void nodeAdded(std::uint32_t node);
  void fail(const std::string& why);
  void teardown();
  void armTimer(double firstIn);
  void renegotiate();
  bool deliver(ScreenFrame frame);
  void deliverHeld(double now);
  void tick();
  void process();
  void paramChanged(std::uint32_t id, const spa_pod* param);
  double interval() const { return active.minimumFrameInterval > 0 ? active.minimumFrameInterval : 1.0 / 60; }
};

namespace {

void onProcess(void* data) { static_cast<PipeWireCaptureStream::Core*>(data)->process(); }

void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  static_cast<PipeWireCaptureStream::Core*>(data)->paramChanged(id, param);
}

void onRemoveBuffer(void* data, pw_buffer* buffer) {
  auto* core = static_cast<PipeWireCaptureStream::Core*>(data);
  if (core->held == buffer) {
    core->held = nullptr;
    core->dirty = false;
  }
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* core = static_cast<PipeWireCaptureStream::Core*>(data);
  if (state == PW_STREAM_STATE_STREAMING && !core->wasStreaming) {
    core->wasStreaming = true;
    core->connectedAt = hostTimeNow();
  }
  if (state == PW_STREAM_STATE_ERROR) {
    core->fail(std::string("the screen-cast stream failed: ") + (error ? error : "unknown error"));
  } else if (state == PW_STREAM_STATE_UNCONNECTED && core->wasStreaming) {
    core->fail("the compositor ended the screen-cast stream");
  }
}

void onTimer(void* data, std::uint64_t) { static_cast<PipeWireCaptureStream::Core*>(data)->tick(); }

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = onStateChanged;
  events.param_changed = onParamChanged;
  events.remove_buffer = onRemoveBuffer;
  events.process = onProcess;
  return events;
}();

// The formats the converter reads: 32-bit BGR with a padding or alpha byte,
// any size, at most `rate` frames a second.
const spa_pod* buildFormat(spa_pod_builder* b, int rate) {
  spa_pod_frame object{};
  spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_prop(b, SPA_FORMAT_mediaType, 0);
  spa_pod_builder_id(b, SPA_MEDIA_TYPE_video);
  spa_pod_builder_prop(b, SPA_FORMAT_mediaSubtype, 0);
  spa_pod_builder_id(b, SPA_MEDIA_SUBTYPE_raw);
  spa_pod_frame choice{};
  spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Enum, 0);
  spa_pod_builder_id(b, SPA_VIDEO_FORMAT_BGRx);
  spa_pod_builder_id(b, SPA_VIDEO_FORMAT_BGRx);
  spa_pod_builder_id(b, SPA_VIDEO_FORMAT_BGRA);
  spa_pod_builder_pop(b, &choice);
  spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_size, 0);
  spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_rectangle(b, 1920, 1080);
  spa_pod_builder_rectangle(b, 1, 1);
  spa_pod_builder_rectangle(b, media::kMaxFrameDimension, media::kMaxFrameDimension);
  spa_pod_builder_pop(b, &choice);
  spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_framerate, 0);
  spa_pod_builder_fraction(b, 0, 1);
  spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_maxFramerate, 0);
  spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_fraction(b, static_cast<std::uint32_t>(rate), 1);
  spa_pod_builder_fraction(b, 0, 1);
  spa_pod_builder_fraction(b, static_cast<std::uint32_t>(rate), 1);
  spa_pod_builder_pop(b, &choice);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

const spa_pod* buildBuffers(spa_pod_builder* b) {
  spa_pod_frame object{};
  spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  spa_pod_frame choice{};
  spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_buffers, 0);
  spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_int(b, 8);
  spa_pod_builder_int(b, 2);
  spa_pod_builder_int(b, 16);
  spa_pod_builder_pop(b, &choice);
  // Shared memory only: frames are read by the processor.
  spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_dataType, 0);
  spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Flags, 0);
  spa_pod_builder_int(b, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
  spa_pod_builder_pop(b, &choice);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

const spa_pod* buildMeta(spa_pod_builder* b, std::uint32_t type, int size) {
  spa_pod_frame object{};
  spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
  spa_pod_builder_prop(b, SPA_PARAM_META_type, 0);
  spa_pod_builder_id(b, type);
  spa_pod_builder_prop(b, SPA_PARAM_META_size, 0);
  spa_pod_builder_int(b, size);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

}  // namespace

void PipeWireCaptureStream::Core::paramChanged(std::uint32_t id, const spa_pod* param) {
  if (id != SPA_PARAM_Format || !param) return;
  std::uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
    return;
  }
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  format = info;
  freshUntil = hostTimeNow() + kFreshAfterReconfiguration;
  std::uint8_t storage[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, storage, sizeof storage);
  const spa_pod* params[3] = {
      buildBuffers(&builder),
      buildMeta(&builder, SPA_META_Header, sizeof(spa_meta_header)),
      buildMeta(&builder, SPA_META_VideoDamage, static_cast<int>(sizeof(spa_meta_region) * kDamageRegions)),
  };
  pw_stream_update_params(stream, params, 3);
}

void PipeWireCaptureStream::Core::process() {
  pw_buffer* newest = nullptr;
  while (pw_buffer* b = pw_stream_dequeue_buffer(stream)) {
    if (newest) pw_stream_queue_buffer(stream, newest);
    newest = b;
  }
  if (!newest) return;
  if (loseFirstFrame) {
    loseFirstFrame = false;
    pw_stream_queue_buffer(stream, newest);
    return;
  }
  spa_buffer* buffer = newest->buffer;
  bool usable = buffer->n_datas > 0 && buffer->datas[0].data && buffer->datas[0].chunk &&
                buffer->datas[0].chunk->size > 0 && format.size.width > 0;
  if (auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
      header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) {
    usable = false;
  }
  if (usable && buffer->datas[0].chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) usable = false;
  // A damage list whose every region is empty says nothing was redrawn.
  if (spa_meta* damage = spa_buffer_find_meta(buffer, SPA_META_VideoDamage); usable && damage) {
    bool any = false;
    spa_meta_region* region = nullptr;
    spa_meta_for_each(region, damage) {
      if (spa_meta_region_is_valid(region)) {
        any = true;
        break;
      }
    }
    usable = any;
  }
  if (!usable) {
    pw_stream_queue_buffer(stream, newest);
    return;
  }
  if (held) pw_stream_queue_buffer(stream, held);
  held = newest;
  dirty = true;
  anyFrame = true;
  const double now = hostTimeNow();
  heldAt = now;
  // A frame before its turn waits for the timer, armed for that turn.
  if (now >= nextDue - interval() * kPacingSlack) deliverHeld(now);
}

bool PipeWireCaptureStream::Core::deliver(ScreenFrame frame) {
  if (queued->load() >= active.queueDepth) return false;
  ++*queued;
  screenQueue->async([gate = gate, queued = queued, handler = onScreenFrame, frame = std::move(frame)]() mutable {
    --*queued;
    if (gate->load() && *handler) (*handler)(std::move(frame));
  });
  return true;
}

void PipeWireCaptureStream::Core::deliverHeld(double now) {
  if (!held || !pool) return;
  // The consumer is behind: the frame stays for a later tick.
  if (queued->load() >= active.queueDepth) return;
  auto out = pool->acquire(active.width, active.height, active.pixelFormat);
  if (!out) return;
  const spa_data& data = held->buffer->datas[0];
  const int width = static_cast<int>(format.size.width);
  const int height = static_cast<int>(format.size.height);
  const int stride = data.chunk->stride > 0 ? data.chunk->stride : width * 4;
  const std::size_t needed = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
  if (data.chunk->offset > data.maxsize || data.maxsize - data.chunk->offset < needed) return;
  const auto* pixels = static_cast<const std::uint8_t*>(data.data) + data.chunk->offset;

  // A source rectangle in points, as whole pixels of the frame.
  int left = 0, top = 0, cropWidth = width, cropHeight = height;
  const double pixelsPerPoint = monitor.bounds.width > 0 ? width / monitor.bounds.width : 1;
  if (active.sourceRect) {
    const Rect& r = *active.sourceRect;
    left = std::clamp(static_cast<int>(std::floor(r.x * pixelsPerPoint)), 0, width - 1);
    top = std::clamp(static_cast<int>(std::floor(r.y * pixelsPerPoint)), 0, height - 1);
    const int right = std::clamp(static_cast<int>(std::ceil(r.maxX() * pixelsPerPoint)), left + 1, width);
    const int bottom = std::clamp(static_cast<int>(std::ceil(r.maxY() * pixelsPerPoint)), top + 1, height);
    cropWidth = right - left;
    cropHeight = bottom - top;
  }
  const std::uint8_t* source = pixels + static_cast<std::size_t>(top) * stride + static_cast<std::size_t>(left) * 4;

  const media::FramePlacement place =
      media::placeInFrame(*out, cropWidth, cropHeight, active.scalesToFit && !active.sourceRect);
  const ImagePlanes planes = media::planesAt(*out, place);
  const ImageLayout layout = active.pixelFormat == PixelFormat::nv12 ? ImageLayout::nv12 : ImageLayout::bgra;
  if (!converter.convert(source, stride, cropWidth, cropHeight, layout, place.width, place.height, planes)) return;
  // A new picture is stamped with the time it came from the compositor, a
  // repeated one with the time it goes out again.
  const double presentation = std::max(dirty ? heldAt : now, lastPresentation);
  ScreenFrame frame{std::move(out), presentation, FrameStatus::complete, active.generation, std::nullopt};
  if (active.sourceRect) {
    frame.sourceRect = Rect{left / pixelsPerPoint, top / pixelsPerPoint, cropWidth / pixelsPerPoint,
                            cropHeight / pixelsPerPoint};
  }
  if (deliver(std::move(frame))) {
    lastPresentation = presentation;
    lastDelivery = now;
    if (dirty) {
      // Turns follow each other one interval apart, so that a source a
      // little faster than the rate cannot push it up; after a pause the
      // next turn is at least half an interval away.
      const double step = interval();
      nextDue = std::max(nextDue + step, now + step * 0.5);
      armTimer(nextDue - step * kPacingSlack - now);
    }
    dirty = false;
  }
}

void PipeWireCaptureStream::Core::tick() {
  const double now = hostTimeNow();
  if (!anyFrame && wasStreaming && repaintRequests < kMaxRepaintRequests &&
      now - connectedAt >= kFirstFrameWait * (repaintRequests + 1)) {
    ++repaintRequests;
    // The compositor records its first frame when the stream starts to
    // flow, and that frame can be lost while the stream is still settling
    // (buffers renegotiated, our side not yet taking them); on a still
    // screen no other follows, and a pointer nudge paints nothing where no
    // pointer is drawn. Pausing and resuming our side stops and restarts the
    // compositor's recording, which repaints the monitor and records it.
    if (repaintRequests % kRepaintRequestsARestart == 0) {
      pw_stream_set_active(stream, false);
      pw_stream_set_active(stream, true);
    }
    if (requestRepaint) requestRepaint();
  }
  const double step = interval();
  if (held && (dirty || now < freshUntil)) {
    const bool due = dirty ? now >= nextDue - step * kPacingSlack : now - lastDelivery >= step * 0.95;
    if (due) deliverHeld(now);
    return;
  }
  if (now - lastDelivery < step * 0.95) return;
  if (deliver(ScreenFrame{nullptr, now, FrameStatus::idle, active.generation, std::nullopt})) lastDelivery = now;
}

// Fires in `firstIn` seconds, then every interval.
void PipeWireCaptureStream::Core::armTimer(double firstIn) {
  if (!timer) return;
  auto toTimespec = [](double seconds) {
    timespec value{};
    seconds = std::max(seconds, 1e-3);
    value.tv_sec = static_cast<time_t>(seconds);
    value.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
    return value;
  };
  timespec first = toTimespec(firstIn);
  timespec every = toTimespec(interval());
  pw_loop_update_timer(pw_thread_loop_get_loop(loop), timer, &first, &every, false);
}

// Asks the compositor for frames at the configuration's rate.
void PipeWireCaptureStream::Core::renegotiate() {
  const int rate = compositorRate(active);
  if (!stream || rate == negotiatedRate) return;
  negotiatedRate = rate;
  std::uint8_t storage[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, storage, sizeof storage);
  const spa_pod* params[1] = {buildFormat(&builder, rate)};
  pw_stream_update_params(stream, params, 1);
}

void PipeWireCaptureStream::Core::nodeAdded(std::uint32_t node) {
  CaptureCompletion completion;
  {
    std::lock_guard lock(mutex);
    if (stopRequested || loop) return;
    completion = std::move(startCompletion);
    active = configuration;
  }
  initPipeWire();
  loop = pw_thread_loop_new("corvane-cast", nullptr);
  std::string error;
  if (!loop || pw_thread_loop_start(loop) < 0) {
    error = "the PipeWire thread could not start";
  } else {
    pw_thread_loop_lock(loop);
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
    if (!core) {
      error = "cannot connect to PipeWire";
    } else {
      stream = pw_stream_new(core, "corvane-capture",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
      if (stream) {
        pw_stream_add_listener(stream, &streamListener, &kStreamEvents, this);
        std::uint8_t storage[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, storage, sizeof storage);
        negotiatedRate = compositorRate(active);
        const spa_pod* params[1] = {buildFormat(&builder, negotiatedRate)};
        const int rc = pw_stream_connect(
            stream, PW_DIRECTION_INPUT, node,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        if (rc < 0) error = std::string("cannot connect to the screen-cast stream: ") + spa_strerror(rc);
      } else {
        error = "cannot create a PipeWire stream";
      }
      pool = FramePool::create(std::max(1, active.queueDepth));
      timer = pw_loop_add_timer(pw_thread_loop_get_loop(loop), onTimer, this);
      armTimer(interval());
    }
    pw_thread_loop_unlock(loop);
  }
  if (completion) completion(error.empty() ? std::nullopt : std::optional<CaptureError>(failure(error)));
  if (!error.empty()) fail(error);
}

void PipeWireCaptureStream::Core::fail(const std::string& why) {
  if (stoppedReported.exchange(true)) return;
  if (gate->load() && handlers.onStopped) handlers.onStopped(failure(why));
  gate->store(false);
}

void PipeWireCaptureStream::Core::teardown() {
  std::vector<unsigned> subs;
  std::string cast;
  {
    std::lock_guard lock(mutex);
    if (tornDown) return;
    tornDown = true;
    subs.swap(subscriptions);
    cast = castPath;
  }
  gate->store(false);
  for (unsigned id : subs) bus->unsubscribe(id);
  if (loop) {
    pw_thread_loop_lock(loop);
    if (timer) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), timer);
    timer = nullptr;
    if (stream) {
      if (held) pw_stream_queue_buffer(stream, held);
      held = nullptr;
      pw_stream_disconnect(stream);
      spa_hook_remove(&streamListener);
      pw_stream_destroy(stream);
      stream = nullptr;
    }
    if (core) pw_core_disconnect(core);
    core = nullptr;
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
    if (context) pw_context_destroy(context);
    context = nullptr;
    pw_thread_loop_destroy(loop);
    loop = nullptr;
  }
  pool.reset();
  if (!cast.empty()) bus->send(kMutterScreenCastName, cast.c_str(), kCastSessionInterface, "Stop", nullptr);
}

std::variant<CaptureStreamPtr, CaptureError> PipeWireCaptureStream::create(
    std::shared_ptr<MutterBus> bus, std::shared_ptr<MutterDisplayConfig> displays, const CaptureDisplay& display,
    const CaptureConfiguration& configuration, CaptureHandlers handlers, base::QueuePtr screenQueue,
    std::function<void()> requestRepaint) {
  if (!screenQueue) return failure("no queue to deliver frames on");
  if (!bus || !displays) return failure("no GNOME session");
  auto core = std::make_shared<Core>();
  if (!displays->find(display.id, &core->monitor) || display.id == 0) return failure("the display is not connected");
  core->bus = std::move(bus);
  core->onScreenFrame = std::make_shared<const std::function<void(ScreenFrame)>>(std::move(handlers.onScreenFrame));
  core->handlers = std::move(handlers);
  core->screenQueue = std::move(screenQueue);
  core->configuration = configuration;
  core->requestRepaint = std::move(requestRepaint);
  core->loseFirstFrame = loseFirstFrameOfNextStream.exchange(false);
  return CaptureStreamPtr(new PipeWireCaptureStream(std::move(core)));
}

void PipeWireCaptureStream::loseFirstFrameOfNextStreamForTesting() { loseFirstFrameOfNextStream = true; }

PipeWireCaptureStream::~PipeWireCaptureStream() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopRequested = true;
  }
  core_->gate->store(false);
  // The PipeWire thread cannot stop itself: from one of its own callbacks the
  // teardown happens beside it.
  if (core_->loop && pw_thread_loop_in_thread(core_->loop)) {
    std::thread([core = core_] { core->teardown(); }).detach();
  } else {
    core_->teardown();
  }
}

void PipeWireCaptureStream::start(CaptureCompletion completion) {
  CaptureConfiguration configuration;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->started || core_->stopRequested) {
      if (completion) {
        completion(failure(core_->started ? "the capture stream already started" : "the capture stream was stopped"));
      }
      return;
    }
    core_->started = true;
    configuration = core_->configuration;
  }
  const Rect& bounds = core_->monitor.bounds;
  if (auto invalid = media::configurationProblem(configuration, bounds.width, bounds.height)) {
    if (completion) completion(invalid);
    return;
  }
  auto& bus = *core_->bus;
  std::string why;
  VariantPtr reply = bus.call(kMutterScreenCastName, kScreenCastPath, kMutterScreenCastName, "CreateSession",
                              g_variant_new("(a{sv})", nullptr), &why);
  if (!reply) {
    if (completion) completion(CaptureError{CaptureError::Kind::userDeclined, "the compositor refused screen casting: " + why});
    return;
  }
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  const std::string castPath = path ? path : "";
  {
    std::lock_guard lock(core_->mutex);
    core_->castPath = castPath;
  }
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "cursor-mode",
                        g_variant_new_uint32(configuration.showsCursor ? kCursorEmbedded : kCursorHidden));
  reply = bus.call(kMutterScreenCastName, castPath.c_str(), kCastSessionInterface, "RecordMonitor",
                   g_variant_new("(sa{sv})", core_->monitor.connector.c_str(), &options), &why);
  if (!reply) {
    if (completion) completion(failure("the monitor could not be recorded: " + why));
    return;
  }
  g_variant_get(reply.get(), "(&o)", &path);
  const std::string streamPath = path ? path : "";

  std::weak_ptr<Core> weak = core_;
  const unsigned added = bus.subscribe(kMutterScreenCastName, kCastStreamInterface, "PipeWireStreamAdded",
                                       streamPath.c_str(), [weak](const char*, const char*, GVariant* parameters) {
                                         guint32 node = 0;
                                         g_variant_get(parameters, "(u)", &node);
                                         if (auto core = weak.lock()) core->nodeAdded(node);
                                       });
  const unsigned closed = bus.subscribe(kMutterScreenCastName, kCastSessionInterface, "Closed", castPath.c_str(),
                                        [weak](const char*, const char*, GVariant*) {
                                          if (auto core = weak.lock()) core->fail("the compositor ended the screen cast");
                                        });
  {
    std::lock_guard lock(core_->mutex);
    core_->streamPath = streamPath;
    core_->subscriptions = {added, closed};
    core_->startCompletion = std::move(completion);
  }
  reply = bus.call(kMutterScreenCastName, castPath.c_str(), kCastSessionInterface, "Start", nullptr, &why);
  if (!reply) {
    CaptureCompletion pending;
    {
      std::lock_guard lock(core_->mutex);
      pending = std::move(core_->startCompletion);
    }
    if (pending) pending(failure("the screen cast could not start: " + why));
  }
}

void PipeWireCaptureStream::updateConfiguration(const CaptureConfiguration& configuration,
                                                CaptureCompletion completion) {
  const Rect& bounds = core_->monitor.bounds;
  if (auto invalid = media::configurationProblem(configuration, bounds.width, bounds.height)) {
    if (completion) completion(invalid);
    return;
  }
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopRequested || core_->tornDown) {
      if (completion) completion(failure("the capture stream has stopped"));
      return;
    }
    core_->configuration = configuration;
    if (!core_->loop) {
      if (completion) completion(std::nullopt);
      return;
    }
  }
  pw_thread_loop_lock(core_->loop);
  const bool rateChanged = configuration.minimumFrameInterval != core_->active.minimumFrameInterval;
  core_->active = configuration;
  if (core_->pool) core_->pool->setCapacity(configuration.queueDepth);
  core_->freshUntil = hostTimeNow() + kFreshAfterReconfiguration;
  if (rateChanged) {
    core_->armTimer(core_->interval());
    core_->renegotiate();
  }
  pw_thread_loop_unlock(core_->loop);
  if (completion) completion(std::nullopt);
}

void PipeWireCaptureStream::stop(CaptureCompletion completion) {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopRequested = true;
  }
  core_->gate->store(false);
  auto finish = [core = core_, completion = std::move(completion)]() mutable {
    core->teardown();
    // Behind every delivery already posted: once it runs, no handler follows.
    if (completion) core->screenQueue->async([completion = std::move(completion)] { completion(std::nullopt); });
  };
  if (core_->loop && pw_thread_loop_in_thread(core_->loop)) {
    std::thread(std::move(finish)).detach();
  } else {
    finish();
  }
}

}  // namespace corvane::platform::wayland
