// Relay frame opening: arbitrary bytes from the relay must come back as a
// frame or one of the cipher's errors, never a crash, and never move the
// replay window unless they authenticated. The input's first byte picks
// whether it is opened raw or after a genuine frame (so the replay and
// sequence paths are reached too).

#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/linux/net/openssl_crypto.hpp"
#include "transport/relay/relay_cipher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  static platform::net::OpenSslCrypto crypto;
  const std::string key = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80";
  transport::relay::RelayCipher phone(crypto, "ABCDEFGHJKMNPQRS", key, "fuzz", protocol::ChannelRole::control, false);
  std::span<const std::uint8_t> input(data, size);
  if (!input.empty() && (input[0] & 1)) {
    transport::relay::RelayCipher mac(crypto, "ABCDEFGHJKMNPQRS", key, "fuzz", protocol::ChannelRole::control, true);
    auto genuine = std::get<base::SharedBuffer>(mac.seal(1, input.subspan(1)));
    if (!std::holds_alternative<transport::relay::OpenedFrame>(phone.open(genuine.span()))) std::abort();
  }
  const auto before = phone.lastReceivedSequence();
  auto result = phone.open(input);
  if (std::holds_alternative<transport::relay::RelayCipherError>(result) && phone.lastReceivedSequence() != before) {
    std::abort();
  }
  return 0;
}
