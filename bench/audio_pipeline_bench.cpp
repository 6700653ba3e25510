// System audio pipeline benchmark on a private PulseAudio daemon playing a
// 1 kHz tone into its null sink: the real capture (PulseAudioCapture on the
// sink's monitor) -> AudioEncoder -> FFmpeg AAC-LC at 128 kbit/s, with an
// infinitely fast channel, against
//   ffmpeg -f pulse -i <monitor> -c:a aac -b:a 128k -f null -
// on the same tone for the same length of audio.
//
// Counters:
//   cpu_ratio            our CPU seconds per second of audio / ffmpeg's
//   cpu_ms_per_audio_s   ours; ffmpeg_cpu_ms_per_audio_s: ffmpeg's
//   latency_p50_ms/p99   capture time of a block's last frame -> its packet
//   timeline_max_dev_ms  largest distance between a packet's timestamp and
//                        its first frame's capture time (both from the first
//                        block): the audio's drift from the capture clock
//   rss_growth_kb        resident memory at the end of a run minus after 5 s
//                        of it (the largest of the rounds)
// The runs alternate, ours then ffmpeg's, AUDIO_BENCH_ROUNDS times (default
// 3), and the CPU figures are medians: on a shared machine single runs vary
// by half. AUDIO_BENCH_SECONDS sets the length of each run (default 30).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/linux/asio/asio_runtime.hpp"
#include "platform/linux/audio/pulse_audio_capture.hpp"
#include "platform/linux/media/ffmpeg_aac_encoder.hpp"
#include "streaming/audio/audio_encoder.hpp"
#include "support/private_pulse_audio.hpp"

namespace corvane {
namespace {

double hostNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

long rssKb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

int runRounds() {
  const char* text = std::getenv("AUDIO_BENCH_ROUNDS");
  const int r = text ? std::atoi(text) : 3;
  return r > 0 ? r : 3;
}

int runSeconds() {
  const char* text = std::getenv("AUDIO_BENCH_SECONDS");
  const int s = text ? std::atoi(text) : 30;
  return s > 5 ? s : 30;
}

// Everything below runs on the capture queue.
struct Pipeline {
  struct SliceStart {
    std::int64_t frame;
    double time;
  };
  streaming::AudioEncoder encoder{std::make_shared<platform::media::FfmpegAacEncoderFactory>(), 128};
  std::deque<SliceStart> slices;
  std::int64_t frames = 0;
  std::int64_t packets = 0;
  std::vector<double> latencies;
  double maxDeviation = 0;
  double origin = 0;

  double captureTimeOf(std::int64_t frame) const {
    for (auto it = slices.rbegin(); it != slices.rend(); ++it) {
      if (it->frame <= frame) return it->time + static_cast<double>(frame - it->frame) / 48000.0;
    }
    return slices.empty() ? 0 : slices.front().time;
  }

  void onSlice(const platform::AudioSlice& slice) {
    slices.push_back({frames, slice.presentationTime});
    while (slices.size() > 64) slices.pop_front();
    frames += static_cast<std::int64_t>(slice.frameCount());
    encoder.append(slice);
  }

  void onPacket(std::uint8_t kind, const base::SharedBuffer& payload) {
    if (kind != 7 || payload.size() < 8) return;
    const double now = hostNow();
    const std::int64_t block = packets++;
    const std::int64_t last = (block + 1) * 1024 - 1;
    latencies.push_back((now - captureTimeOf(last)) * 1000);
    if (block == 0) origin = captureTimeOf(0);
    const double timestamp = static_cast<double>(base::getU64(payload.data()));
    const double captured = (captureTimeOf(block * 1024) - origin) * 1000;
    maxDeviation = std::max(maxDeviation, std::abs(captured - timestamp));
  }
};

struct RunResult {
  double audioSeconds = 0;
  double cpuPerAudioSecond = 0;
  std::vector<double> latencies;
  double maxDeviation = 0;
  long rssGrowthKb = 0;
  std::int64_t packets = 0;
};

// Our pipeline on the tone for `seconds` of audio.
RunResult runOurs(testing::PrivatePulseAudio& pulse, int seconds, bool startTone) {
  platform::asio::AsioRuntime runtime{1};
  auto queue = runtime.makeQueue("pallimo.audio-capture");
  auto pipeline = std::make_shared<Pipeline>();
  pipeline->latencies.reserve(static_cast<std::size_t>(seconds) * 50 + 1000);
  pipeline->encoder.onPacket = [p = pipeline.get()](std::uint8_t kind, base::SharedBuffer payload,
                                                    streaming::AudioEncoder::PacketCompletion done) {
    p->onPacket(kind, payload);
    done();
  };
  platform::audio::PulseAudioCapture capture{pulse.server()};
  platform::AudioCaptureHandlers handlers;
  handlers.onSlice = [p = pipeline.get()](platform::AudioSlice s) { p->onSlice(s); };
  capture.start(queue, std::move(handlers), {});
  if (startTone) pulse.playSine(1000);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the null sink settles to the capture's latency
  std::int64_t framesAtStart = 0;
  std::promise<void> marked;
  queue->async([&] {
    framesAtStart = pipeline->frames;
    pipeline->latencies.clear();
    marked.set_value();
  });
  marked.get_future().wait();
  const double cpuStart = cpuSeconds(RUSAGE_SELF);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long rssAfterWarmUp = rssKb();
  std::this_thread::sleep_for(std::chrono::seconds(seconds - 5));
  std::promise<std::int64_t> counted;
  queue->async([&] { counted.set_value(pipeline->frames); });
  const std::int64_t framesAtEnd = counted.get_future().get();
  const double cpu = cpuSeconds(RUSAGE_SELF) - cpuStart;
  RunResult result;
  result.rssGrowthKb = rssKb() - rssAfterWarmUp;
  capture.stop({});
  std::promise<void> drained;
  queue->async([&] { drained.set_value(); });
  drained.get_future().wait();
  result.audioSeconds = static_cast<double>(framesAtEnd - framesAtStart) / 48000.0;
  result.cpuPerAudioSecond = cpu / std::max(result.audioSeconds, 1e-9);
  result.latencies = pipeline->latencies;
  result.maxDeviation = pipeline->maxDeviation;
  result.packets = pipeline->packets;
  return result;
}

// ffmpeg's CPU seconds per second of audio on the same monitor.
double runFfmpeg(testing::PrivatePulseAudio& pulse, int seconds) {
  const std::string length = std::to_string(seconds);
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                   "-f", "pulse", "-i", std::string(testing::PrivatePulseAudio::kSink) + ".monitor",
                                   "-t", length, "-c:a", "aac", "-b:a", "128k", "-f", "null", "-"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  envStrings.push_back("PULSE_SERVER=" + pulse.server());
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const double childStart = cpuSeconds(RUSAGE_CHILDREN);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return 0;
  int status = 0;
  waitpid(pid, &status, 0);
  return (cpuSeconds(RUSAGE_CHILDREN) - childStart) / seconds;
}

void BM_AudioPipelineAgainstFfmpeg(benchmark::State& state) {
  testing::PrivatePulseAudio pulse;
  if (!pulse.available()) {
    state.SkipWithError(pulse.reason().c_str());
    return;
  }
  const int seconds = runSeconds();
  const int rounds = runRounds();
  for (auto _ : state) {
    std::vector<double> ours, theirs, latencies;
    double audioTotal = 0, maxDeviation = 0;
    long rssGrowth = 0;
    std::int64_t packets = 0;
    for (int round = 0; round < rounds; ++round) {
      const RunResult run = runOurs(pulse, seconds, round == 0);
      ours.push_back(run.cpuPerAudioSecond);
      latencies.insert(latencies.end(), run.latencies.begin(), run.latencies.end());
      maxDeviation = std::max(maxDeviation, run.maxDeviation);
      rssGrowth = std::max(rssGrowth, run.rssGrowthKb);
      audioTotal += run.audioSeconds;
      packets += run.packets;
      theirs.push_back(runFfmpeg(pulse, seconds));
    }
    const double oursMedian = percentile(ours, 0.5);
    const double theirsMedian = percentile(theirs, 0.5);
    state.SetIterationTime(audioTotal);
    state.counters["audio_s"] = audioTotal;
    state.counters["cpu_ms_per_audio_s"] = oursMedian * 1000;
    state.counters["ffmpeg_cpu_ms_per_audio_s"] = theirsMedian * 1000;
    state.counters["cpu_ratio"] = theirsMedian > 0 ? oursMedian / theirsMedian : 0;
    state.counters["packets"] = static_cast<double>(packets);
    state.counters["latency_p50_ms"] = percentile(latencies, 0.5);
    state.counters["latency_p99_ms"] = percentile(latencies, 0.99);
    state.counters["timeline_max_dev_ms"] = maxDeviation;
    state.counters["rss_growth_kb"] = static_cast<double>(rssGrowth);
  }
}

BENCHMARK(BM_AudioPipelineAgainstFfmpeg)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace corvane
