// Feeds arbitrary bytes to the AAC cookie parsers, which the reference phone
// client runs on every audio configuration it receives. Every input must be
// refused or parsed without reading outside it; a config that is found must
// lie inside the cookie and survive being wrapped in a new cookie.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/audio_cookie.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::protocol;
  const std::span<const std::uint8_t> cookie(data, size);
  parseAudioSpecificConfig(cookie);
  const auto config = audioSpecificConfigFromCookie(cookie);
  if (!config) return 0;
  if (config->size() > size) std::abort();
  parseAudioSpecificConfig(*config);
  if (config->size() <= 255) {
    const auto wrapped = makeAacCookie(*config, {1536, 128000, 128000});
    const auto again = audioSpecificConfigFromCookie(wrapped);
    if (!again || *again != *config) std::abort();
  }
  return 0;
}
