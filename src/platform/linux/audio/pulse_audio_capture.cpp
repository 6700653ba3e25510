/*
 * Records what the default output plays and hands it to the consumer as timestamped slices. The
 * outer class holds at most one Recording and swaps it under mutex_. Inside a Recording, control
 * runs through callbacks: a ready context asks for the default sink, recordFrom opens a stream on
 * that sink's monitor, and onReadable stamps each fragment and passes it to deliver. A failed
 * context is torn down, stream first, and a timer leads back to connectContext. The raw pointers
 * and the clock state have no lock of their own, so code that touches them must hold the mainloop
 * lock or run in a callback.
 */
#include "platform/linux/audio/pulse_audio_capture.hpp"

#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::platform::audio {

namespace {

constexpr pa_usec_t kRetryInterval = 2 * PA_USEC_PER_SEC;
// The server hands over audio in fragments of about this length: shorter
// than one AAC frame (21.3 ms), so a block is encoded soon after its last
// frame was captured, and long enough not to wake the thread more than
// needed.
constexpr double kFragmentSeconds = 0.020;
// A capture clock this far behind the arrivals for this long lost audio.
constexpr double kResyncSeconds = 0.050;
constexpr double kPersistSeconds = 0.5;

// Seconds on the monotonic clock, which setting the wall clock does not move. For example, tv_sec
// 5 with tv_nsec 250000000 gives 5.25.
double hostTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

// Everything below runs on the PulseAudio thread, or under its lock.
class PulseAudioCapture::Recording {
 public:
  Recording(std::string server, std::function<void(AudioSlice)> onSlice, base::QueuePtr queue)
      : server_(std::move(server)), onSlice_(std::move(onSlice)), queue_(std::move(queue)) {}

  ~Recording() { stop(); }

  bool start() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    pa_threaded_mainloop_lock(loop_);
    // The thread is not running yet, so the first connection attempt is set up here and its
    // callbacks fire once the loop starts.
    connectContext();
    pa_threaded_mainloop_unlock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
      return false;
    }
    return true;
  }

  // Can be called repeatedly: the flag is simply set again, and a null loop_ ends the call, which
  // is what happens when the destructor follows an explicit stop. The flag goes up first so that
  // slices already posted are skipped while the teardown is still going on.
  void stop() {
    *stopped_ = true;
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    dropRecording();
    dropContext();
    if (retry_) {
      pa_threaded_mainloop_get_api(loop_)->time_free(retry_);
      retry_ = nullptr;
    }
    pa_threaded_mainloop_unlock(loop_);
    // The lock must be released before this call, because it waits for the thread to end and that
    // thread may need the lock to finish its current round.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

 private:
  void connectContext() {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Corvane Helper");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Corvane Helper", props);
    pa_proplist_free(props);
    if (!context_) return scheduleRetry();
    pa_context_set_state_callback(context_, &Recording::onContextState, this);
    pa_context_set_subscribe_callback(context_, &Recording::onServerEvent, this);
    // A null server name selects the library's default. NOAUTOSPAWN keeps the library from
    // launching a sound daemon itself, so an absent server ends in a retry.
    if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      dropContext();
      scheduleRetry();
    }
  }

  void dropContext() {
    if (!context_) return;
    // Callbacks go before the disconnect, because disconnecting changes the context's state and
    // would otherwise re-enter onContextState in the middle of the teardown.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    monitor_.clear();
  }

  void dropRecording() {
    if (!recording_) return;
    pa_stream_set_read_callback(recording_, nullptr, nullptr);
    pa_stream_set_state_callback(recording_, nullptr, nullptr);
    pa_stream_disconnect(recording_);
    pa_stream_unref(recording_);
    recording_ = nullptr;
  }

  void scheduleRetry() {
    // At most one timer is pending: a non-null retry_ means an attempt is already on its way, so
    // several failures in a row still lead to one reconnect.
    if (retry_ || *stopped_) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), kRetryInterval);
    retry_ = api->time_new(
        api, &when,
        [](pa_mainloop_api* a, pa_time_event* event, const timeval*, void* userdata) {
          auto* self = static_cast<Recording*>(userdata);
          // The event is freed and retry_ cleared before connecting, otherwise a connection that
          // fails at once could not schedule the next attempt.
          a->time_free(event);
          self->retry_ = nullptr;
          if (!*self->stopped_) self->connectContext();
        },
        this);
  }

  static void onContextState(pa_context* context, void* userdata) {
    auto* self = static_cast<Recording*>(userdata);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY: {
        // The subscription reports later changes only, so the current default output is asked for
        // separately right after it.
        pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
        if (op) pa_operation_unref(op);
        self->followDefaultOutput();
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->dropRecording();
        self->dropContext();
        self->scheduleRetry();
        break;
      default:
        break;
    }
  }

  // The server's settings changed (among them the default output).
  static void onServerEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
      static_cast<Recording*>(userdata)->followDefaultOutput();
    }
  }

  void followDefaultOutput() {
    if (!context_) return;
    // Two replies are chained: the server info names the default sink, and the sink info names its
    // monitor source. Both arrive later on the PulseAudio thread. Releasing the operation gives up
    // only this handle and does not cancel the request.
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context* c, const pa_server_info* info, void* userdata) {
          if (!info || !info->default_sink_name) return;
          pa_operation* next = pa_context_get_sink_info_by_name(
              c, info->default_sink_name,
              [](pa_context*, const pa_sink_info* sink, int eol, void* data) {
                // A sink query ends with an extra call whose eol is nonzero and which carries no
                // sink; a failed query reports itself the same way.
                if (eol != 0 || !sink || !sink->monitor_source_name) return;
                static_cast<Recording*>(data)->recordFrom(sink->monitor_source_name);
              },
              userdata);
          if (next) pa_operation_unref(next);
        },
        this);
    if (op) pa_operation_unref(op);
  }

  void recordFrom(const std::string& monitor) {
    // Server events also arrive for changes that leave the default output alone, so a stream
    // already on this monitor is kept and its audio is not interrupted. Without a stream the same
    // name is tried again.
    if (*stopped_ || !context_ || (recording_ && monitor == monitor_)) return;
    dropRecording();
    monitor_ = monitor;
    // A new stream has its own timeline: the first call of stamp then takes a fresh anchor and
    // resets the frame count.
    anchored_ = false;
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = static_cast<std::uint32_t>(kSampleRate);
    spec.channels = static_cast<std::uint8_t>(kChannelCount);
    pa_channel_map map{};
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    recording_ = pa_stream_new(context_, "System audio", &spec, &map);
    if (!recording_) return;
    pa_stream_set_read_callback(recording_, &Recording::onReadable, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // The fragment size is given in bytes for the chosen format. At 48000 frames a second and two
    // float channels, for example, 20 ms are 960 frames or 7680 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(kFragmentSeconds * 1e6), &spec));
    // DONT_MOVE keeps the server from moving the stream to another source, so recordFrom alone
    // decides what is recorded. ADJUST_LATENCY lets the server tune the device's latency towards
    // the requested fragment size.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(recording_, monitor_.c_str(), &attr, flags) < 0) {
      dropRecording();
      monitor_.clear();
    }
  }

  static void onReadable(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<Recording*>(userdata);
    constexpr std::size_t frameBytes = sizeof(float) * kChannelCount;
    while (pa_stream_readable_size(stream) > 0) {
      // Everything still buffered here was captured before now; the newest
      // frame just now.
      const std::size_t backlog = pa_stream_readable_size(stream) / frameBytes;
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes mean the buffer is empty, and then there is nothing to drop.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      const std::size_t frames = bytes / frameBytes;
      if (frames > 0) {
        // The oldest buffered frame is as old as the backlog is long: 960 waiting frames at 48000
        // a second put it 20 ms before now.
        const double estimate = hostTimeNow() - static_cast<double>(backlog) / kSampleRate;
        // Stamped even when data is null, which marks a hole in the recording: its frames must be
        // counted so that later slices keep their right time, though no slice is sent for it.
        const double time = self->stamp(estimate, frames);
        if (data) {
          AudioSlice slice;
          std::vector<float> samples(frames * kChannelCount);
          // The fragment belongs to the library and is valid only until pa_stream_drop, so the
          // samples are copied for the consumer's queue.
          std::memcpy(samples.data(), data, frames * frameBytes);
          slice.interleaved = std::move(samples);
          slice.sampleRate = kSampleRate;
          slice.channelCount = kChannelCount;
          slice.presentationTime = time;
          self->deliver(std::move(slice));
        }
      }
      pa_stream_drop(stream);
    }
  }

  // The presentation time of `frames` new frames whose first frame arrival
  // says was captured at `estimate` at the latest. Captured audio is
  // continuous, so the time follows the frame count from an anchor. Arrival
  // jitter only ever makes an estimate late, so the anchor moves back to the
  // earliest estimate at once. It moves forward only when audio went missing:
  // the estimates stay ahead of the count for half a second (a stalled
  // thread that reads a backlog from its socket is ahead only briefly), and
  // then by the least they were ahead.
  double stamp(double estimate, std::size_t frames) {
    // With an anchor of 100.000 and 4800 frames counted at 48000 a second, the prediction is
    // 100.100. An estimate of 100.095 becomes the new anchor, while one of 100.130 is only 30 ms
    // ahead and leaves the time at 100.100.
    const double predicted = anchor_ + static_cast<double>(framesSinceAnchor_) / kSampleRate;
    if (!anchored_ || estimate < predicted) {
      anchored_ = true;
      anchor_ = estimate;
      framesSinceAnchor_ = 0;
      aheadSince_.reset();
    } else if (const double ahead = estimate - predicted; ahead > kResyncSeconds) {
      if (!aheadSince_) {
        aheadSince_ = estimate;
        leastAhead_ = ahead;
      }
      leastAhead_ = std::min(leastAhead_, ahead);
      if (estimate - *aheadSince_ >= kPersistSeconds) {
        // If the estimates ran 80 ms ahead at first and 70 ms at the least, the anchor moves by 70
        // ms. The frame count stays, since shifting the anchor shifts every later time equally.
        anchor_ += leastAhead_;
        aheadSince_.reset();
      }
    } else {
      // One estimate back within the tolerance ends the episode, so the half second must be
      // unbroken.
      aheadSince_.reset();
    }
    const double time = anchor_ + static_cast<double>(framesSinceAnchor_) / kSampleRate;
    // Counted after the time is taken, because the result belongs to the first of these frames.
    framesSinceAnchor_ += frames;
    return time;
  }

  void deliver(AudioSlice slice) {
    if (*stopped_) return;
    // The task holds its own copy of the handler and a share of the flag, not this object, so it
    // stays valid when the Recording is gone before the queue gets to it.
    queue_->async([onSlice = onSlice_, stopped = stopped_, slice = std::move(slice)] {
      if (!*stopped) onSlice(slice);
    });
  }

  const std::string server_;
  const std::function<void(AudioSlice)> onSlice_;
  const base::QueuePtr queue_;
  // Read by posted slices on the consumer's queue: stop() makes every slice
  // still queued a no-op.
  const std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* recording_ = nullptr;
  pa_time_event* retry_ = nullptr;
  std::string monitor_;
  bool anchored_ = false;
  double anchor_ = 0;
  std::uint64_t framesSinceAnchor_ = 0;
  // The estimate at which the current run ahead of the count began; empty while there is none.
  // leastAhead_ has a meaning only while this is set.
  std::optional<double> aheadSince_;
  double leastAhead_ = 0;
};

PulseAudioCapture::PulseAudioCapture(std::string server) : server_(std::move(server)) {}

PulseAudioCapture::~PulseAudioCapture() { stop({}); }

void PulseAudioCapture::start(base::QueuePtr queue, AudioCaptureHandlers handlers,
                              std::function<void(std::optional<AudioCaptureError>)> completion) {
  auto recording = std::make_shared<Recording>(server_, std::move(handlers.onSlice), std::move(queue));
  std::optional<AudioCaptureError> error;
  // When the thread cannot start, recording becomes null and still replaces the previous one, so a
  // failed start also ends a capture that was running.
  if (!recording->start()) {
    error = AudioCaptureError{"Could not start the PulseAudio thread"};
    recording.reset();
  }
  std::shared_ptr<Recording> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(recording_, std::move(recording));
  }
  // Stopped outside the mutex, because this waits for the PulseAudio thread to end.
  if (previous) previous->stop();
  if (completion) completion(error);
}

void PulseAudioCapture::stop(std::function<void()> completion) {
  std::shared_ptr<Recording> recording;
  {
    std::lock_guard lock(mutex_);
    // Taking the pointer out under the lock means that of two concurrent calls only one gets the
    // recording to stop.
    recording = std::exchange(recording_, nullptr);
  }
  if (recording) recording->stop();
  if (completion) completion();
}

}  // namespace corvane::platform::audio
