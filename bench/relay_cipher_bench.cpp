// Sealing and opening relayed frames on OpenSSL, at the sizes video packets
// have. Compare the bytes per second with
//   openssl speed -evp aes-256-gcm -bytes 16384   (and 65536)
// run on the same machine: the cipher's own work (one allocation, the
// sequence lock, the nonce) should cost at most a tenth of that.

#include <benchmark/benchmark.h>

#include "platform/linux/net/openssl_crypto.hpp"
#include "transport/relay/relay_cipher.hpp"

namespace {

using namespace corvane;

const std::string kKey = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80";

void BM_Seal(benchmark::State& state) {
  platform::net::OpenSslCrypto crypto;
  transport::relay::RelayCipher mac(crypto, "ABCDEFGHJKMNPQRS", kKey, "bench", protocol::ChannelRole::video, true);
  const base::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    auto frame = mac.seal(4, payload);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Open(benchmark::State& state) {
  platform::net::OpenSslCrypto crypto;
  transport::relay::RelayCipher mac(crypto, "ABCDEFGHJKMNPQRS", kKey, "bench", protocol::ChannelRole::video, true);
  const base::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x42);
  // Frames sealed ahead, so the loop measures opening only; a fresh receiver
  // per batch keeps the replay window out of the way.
  constexpr int kBatch = 256;
  std::vector<base::SharedBuffer> frames;
  for (int i = 0; i < kBatch; ++i) frames.push_back(std::get<base::SharedBuffer>(mac.seal(4, payload)));
  auto phone = std::make_unique<transport::relay::RelayCipher>(crypto, "ABCDEFGHJKMNPQRS", kKey, "bench",
                                                               protocol::ChannelRole::video, false);
  int next = 0;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      phone = std::make_unique<transport::relay::RelayCipher>(crypto, "ABCDEFGHJKMNPQRS", kKey, "bench",
                                                              protocol::ChannelRole::video, false);
      next = 0;
      state.ResumeTiming();
    }
    auto opened = phone->open(frames[next++].span());
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Seal)->Arg(16 * 1024)->Arg(64 * 1024);
BENCHMARK(BM_Open)->Arg(16 * 1024)->Arg(64 * 1024);

}  // namespace
