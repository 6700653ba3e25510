// Control-message codec throughput: the hottest small message (pointerMove)
// and the largest routine one (an application list with icons).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "protocol/json_codec.hpp"

namespace corvane::protocol {
namespace {

// Times encoding and decoding of single control messages, with the input built once before the
// timed loop so that the codec's own work is what gets measured. The cases run from a tiny pointer
// message, where fixed cost per call dominates, to the generated application list, where bulk data
// does. The list cases also report bytes per second, based on the length of the encoded JSON.
constexpr const char* kPointerMove = R"({"pointerMove":{"dx":12.5,"dy":-3}})";

// The fixed seed makes the list identical on every call, so the encode and decode cases work on
// the same data and runs can be compared.
server::Apps makeApps() {
  std::mt19937 random(42);
  server::Apps apps;
  for (int i = 0; i < 50; ++i) {
    AppInfo app;
    app.name = "Application " + std::to_string(i);
    app.bundleID = "com.example.application" + std::to_string(i);
    app.path = "/usr/share/applications/application" + std::to_string(i) + ".desktop";
    // Eight signature bytes are followed by random filler up to 4096, so 50 icons carry 204800 raw
    // bytes.
    base::Bytes icon{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    while (icon.size() < 4096) icon.push_back(static_cast<std::uint8_t>(random()));
    app.icon = std::move(icon);
    app.isRunning = true;
    app.isActive = i == 0;
    apps.running.push_back(std::move(app));
  }
  return apps;
}

void BM_DecodePointerMove(benchmark::State& state) {
  for (auto _ : state) {
    auto message = decodeClientMessage(kPointerMove);
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodePointerMove);

void BM_EncodePointerMove(benchmark::State& state) {
  const ClientMessage message = client::PointerMove{12.5, -3};
  for (auto _ : state) {
    auto json = encodeClientMessage(message);
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodePointerMove);

void BM_EncodeCursor(benchmark::State& state) {
  const ServerMessage message = server::Cursor{0.41278, 0.7731};
  for (auto _ : state) {
    auto json = encodeServerMessage(message);
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeCursor);

void BM_EncodeApps(benchmark::State& state) {
  const ServerMessage message = makeApps();
  std::size_t size = 0;
  for (auto _ : state) {
    auto json = encodeServerMessage(message);
    // Encoding gives the same length each time, so the last value stands for every iteration.
    size = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["json_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeApps);

void BM_DecodeApps(benchmark::State& state) {
  // Dereferenced without a test: the benchmark relies on the list being encodable.
  const std::string json = *encodeServerMessage(makeApps());
  for (auto _ : state) {
    auto message = decodeServerMessage(json);
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_DecodeApps);

}  // namespace
}  // namespace corvane::protocol
