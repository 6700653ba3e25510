// Video packet building for a 200 KB encoded frame: the payload alone, and the
// whole path from the encoder's output to onPacket inside a ScreenStreamer
// (fake encoder, completions run at once). Heap allocations are counted with
// a replaced global operator new and reported per packet.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <vector>

#include "platform/fake/fake_environment.hpp"
#include "streaming/screen_streamer.hpp"
#include "streaming/video_packets.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// GCC pairs the inlined malloc/free of the replacements below with the
// new/delete expressions of their callers and warns; the pairing is right.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace corvane::streaming {
namespace {

constexpr std::size_t kFrameBytes = 200 * 1024;

base::Bytes encodedFrame() {
  // Length-prefixed NAL units, as an encoder hands them over.
  base::Bytes sample(kFrameBytes);
  base::putU32(sample.data(), static_cast<std::uint32_t>(kFrameBytes - 4));
  for (std::size_t i = 4; i < sample.size(); ++i) sample[i] = static_cast<std::uint8_t>(i * 31);
  return sample;
}

void reportAllocations(benchmark::State& state, std::uint64_t before, std::uint64_t packets) {
  state.counters["allocs/packet"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(packets));
  state.SetBytesProcessed(static_cast<std::int64_t>(packets * kFrameBytes));
}

void BM_FramePayload(benchmark::State& state) {
  const auto sample = encodedFrame();
  const bool withRegion = state.range(0) != 0;
  VideoFrameHeader header{true, 1920, 1246, 123456, std::nullopt};
  if (withRegion) header.region = platform::Rect{0.25, 0.25, 0.5, 0.5};
  const auto before = allocations.load();
  for (auto _ : state) {
    auto payload = videoFramePayload(header, sample);
    benchmark::DoNotOptimize(payload.data());
  }
  reportAllocations(state, before, state.iterations());
}
BENCHMARK(BM_FramePayload)->Arg(0)->Arg(1)->ArgNames({"region"});

// Encoder output -> parameter-set check -> kind 4 payload -> onPacket, with
// the packet's completion run by the "channel" at once.
void BM_EncoderOutputToPacket(benchmark::State& state) {
  platform::fake::FakeEnvironment env;
  protocol::StreamSettings settings;
  settings.maxWidth = 1920;
  settings.fps = 60;
  settings.quality = 0.7;
  auto streamer = ScreenStreamer::create(settings, StreamerServices::from(env.environment));
  std::uint64_t sent = 0;
  StreamCallbacks callbacks;
  callbacks.onPacket = [&sent](std::uint8_t, base::SharedBuffer payload, ScreenStreamer::PacketCompletion done) {
    benchmark::DoNotOptimize(payload.data());
    ++sent;
    done();
  };
  streamer->start(std::move(callbacks));
  env.runtime.runUntilIdle();
  auto stream = env.screenCapture->lastStream();
  auto encoder = env.videoEncoders->last();
  if (!stream || !encoder) {
    state.SkipWithError("stream did not start");
    return;
  }

  const auto sample = encodedFrame();
  platform::EncodedOutput output;
  output.sample = platform::EncodedSample{false, {}, sample};
  double pts = env.runtime.now();
  // One picture for every frame: the fake encoder keeps what it was given.
  const platform::PixelBufferPtr picture = platform::PixelBuffer::allocate(16, 16, platform::PixelFormat::nv12);
  // Each iteration admits a fresh frame (untimed) and answers it with the
  // 200 KB output (timed). The frame delivery allocates too; measure that
  // with failed outputs, which send nothing, and take it out.
  constexpr int kCalibrationFrames = 1000;
  const auto calibrationBefore = allocations.load();
  for (int i = 0; i < kCalibrationFrames; ++i) {
    stream->deliverFrame(picture, pts += 1.0 / 60);
    env.runtime.runUntilIdle();
    encoder->completeNextWith({});
  }
  const double deliveryPerFrame =
      static_cast<double>(allocations.load() - calibrationBefore) / kCalibrationFrames;

  const auto before = allocations.load();
  std::uint64_t packets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    stream->deliverFrame(picture, pts += 1.0 / 60);
    env.runtime.runUntilIdle();
    state.ResumeTiming();
    encoder->completeNextWith(output);
    ++packets;
  }
  state.counters["allocs/packet"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(packets) - deliveryPerFrame);
  state.counters["sent"] = benchmark::Counter(static_cast<double>(sent));
  state.SetBytesProcessed(static_cast<std::int64_t>(packets * kFrameBytes));
  streamer->stop();
  env.runtime.runUntilIdle();
}
BENCHMARK(BM_EncoderOutputToPacket);

}  // namespace
}  // namespace corvane::streaming
