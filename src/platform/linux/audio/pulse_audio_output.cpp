#include "platform/linux/audio/pulse_audio_output.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>

namespace corvane::platform::audio {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReplyTimeout = std::chrono::milliseconds(500);
constexpr auto kReconnectInterval = std::chrono::seconds(3);

// One outstanding request: the PulseAudio thread fills it in and signals.
// Shared, because a request that timed out may still be answered later.
struct Request {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool ok = false;
  std::string defaultSink;
  pa_cvolume volume{};
  bool muted = false;

  // Only the first answer counts (a sink listing ends with an extra call).
  void finish(bool success) {
    std::lock_guard lock(mutex);
    if (finished) return;
    finished = true;
    ok = success;
    done.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex);
    return done.wait_for(lock, kReplyTimeout, [&] { return finished; }) && ok;
  }
};

// Userdata of a PulseAudio callback: owns one reference to the request.
using Holder = std::shared_ptr<Request>;
Holder* hold(const Holder& request) { return new Holder(request); }

}  // namespace

struct PulseAudioOutput::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  Clock::time_point lastAttempt{};
  bool attempted = false;

  ~Impl() {
    if (loop) pa_threaded_mainloop_stop(loop);
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }

  bool ready() { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }

  // Connects (again) when needed; false without a usable server.
  bool connect() {
    if (!loop) {
      loop = pa_threaded_mainloop_new();
      if (!loop || pa_threaded_mainloop_start(loop) < 0) {
        if (loop) pa_threaded_mainloop_free(loop);
        loop = nullptr;
        return false;
      }
    }
    pa_threaded_mainloop_lock(loop);
    bool isReady = ready();
    pa_threaded_mainloop_unlock(loop);
    if (isReady) return true;
    if (attempted && Clock::now() - lastAttempt < kReconnectInterval) return false;
    attempted = true;
    lastAttempt = Clock::now();

    auto request = std::make_shared<Request>();
    pa_threaded_mainloop_lock(loop);
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Corvane Helper");
    context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Corvane Helper", props);
    pa_proplist_free(props);
    bool started = false;
    if (context) {
      pa_context_set_state_callback(
          context,
          [](pa_context* c, void* userdata) {
            auto* holder = static_cast<Holder*>(userdata);
            switch (pa_context_get_state(c)) {
              case PA_CONTEXT_READY: (*holder)->finish(true); break;
              case PA_CONTEXT_FAILED:
              case PA_CONTEXT_TERMINATED: (*holder)->finish(false); break;
              default: break;
            }
          },
          // Lives as long as the context: freed with the next context.
          connectionHolder(request));
      started = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    }
    pa_threaded_mainloop_unlock(loop);
    return started && request->wait();
  }

  // The state callback's holder is replaced with every new context.
  std::unique_ptr<Holder> stateHolder;
  Holder* connectionHolder(const Holder& request) {
    stateHolder = std::make_unique<Holder>(request);
    return stateHolder.get();
  }

  // Reads the default sink's name, channel volumes and mute switch.
  std::shared_ptr<Request> readDefaultSink() {
    if (!connect()) return nullptr;
    auto request = std::make_shared<Request>();
    pa_threaded_mainloop_lock(loop);
    pa_operation* op = pa_context_get_server_info(
        context,
        [](pa_context* c, const pa_server_info* info, void* userdata) {
          std::unique_ptr<Holder> holder(static_cast<Holder*>(userdata));
          if (!info || !info->default_sink_name) {
            (*holder)->finish(false);
            return;
          }
          (*holder)->defaultSink = info->default_sink_name;
          pa_operation* next = pa_context_get_sink_info_by_name(
              c, info->default_sink_name,
              [](pa_context*, const pa_sink_info* sink, int eol, void* data) {
                auto* inner = static_cast<Holder*>(data);
                if (eol != 0) {
                  (*inner)->finish(false);  // no-op when the sink was already reported
                  delete inner;
                  return;
                }
                if (sink) {
                  (*inner)->volume = sink->volume;
                  (*inner)->muted = sink->mute != 0;
                  (*inner)->finish(true);
                }
              },
              hold(*holder));
          if (next) pa_operation_unref(next);
        },
        hold(request));
    if (op) pa_operation_unref(op);
    pa_threaded_mainloop_unlock(loop);
    if (!op || !request->wait()) return nullptr;
    return request;
  }

  void await(pa_operation* op, const std::shared_ptr<Request>& request) {
    if (op) pa_operation_unref(op);
    pa_threaded_mainloop_unlock(loop);
    if (op) request->wait();
  }

  static void onSuccess(pa_context*, int success, void* userdata) {
    std::unique_ptr<Holder> holder(static_cast<Holder*>(userdata));
    (*holder)->finish(success != 0);
  }
};

PulseAudioOutput::PulseAudioOutput() : impl_(std::make_unique<Impl>()) {}
PulseAudioOutput::~PulseAudioOutput() = default;

std::optional<OutputDeviceState> PulseAudioOutput::defaultOutput() {
  auto sink = impl_->readDefaultSink();
  if (!sink) return std::nullopt;
  OutputDeviceState state;
  // The server's volume scale is already the perceptual one its own mixers
  // show; 100 % is PA_VOLUME_NORM. The main volume is the loudest channel,
  // as those mixers show it, the others being set off from it by the balance.
  state.volume = static_cast<double>(pa_cvolume_max(&sink->volume)) / PA_VOLUME_NORM;
  state.muted = sink->muted;
  return state;
}

void PulseAudioOutput::setVolume(double volume) {
  auto sink = impl_->readDefaultSink();
  if (!sink || !std::isfinite(volume)) return;
  pa_cvolume target = sink->volume;
  auto value = static_cast<pa_volume_t>(std::lround(std::clamp(volume, 0.0, 1.0) * PA_VOLUME_NORM));
  // Scaling keeps the left/right balance; a sink at zero on every channel
  // has no balance left to keep and gets the value on each.
  if (target.channels == 0) {
    pa_cvolume_set(&target, 1, value);
  } else {
    pa_cvolume_scale(&target, value);
  }
  auto request = std::make_shared<Request>();
  pa_threaded_mainloop_lock(impl_->loop);
  impl_->await(pa_context_set_sink_volume_by_name(impl_->context, sink->defaultSink.c_str(), &target,
                                                  &Impl::onSuccess, hold(request)),
               request);
}

void PulseAudioOutput::setMuted(bool muted) {
  auto sink = impl_->readDefaultSink();
  if (!sink) return;
  auto request = std::make_shared<Request>();
  pa_threaded_mainloop_lock(impl_->loop);
  impl_->await(pa_context_set_sink_mute_by_name(impl_->context, sink->defaultSink.c_str(), muted ? 1 : 0,
                                                &Impl::onSuccess, hold(request)),
               request);
}

}  // namespace corvane::platform::audio
