// Feeds arbitrary bytes to the host-to-phone message decoder, which the
// reference phone client runs on what it receives. Every input must be
// refused or decoded without a crash; a decoded message must encode, and its
// encoding must decode to the same message and re-encode to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "protocol/json_codec.hpp"

namespace {

[[noreturn]] void failWith(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::protocol;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto decoded = decodeServerMessage(input);
  if (!decoded) {
    if (decoded.error.empty()) failWith("failure without a description", input);
    return 0;
  }
  const auto encoded = encodeServerMessage(*decoded);
  if (!encoded) failWith("decoded message does not encode", input);
  const auto again = decodeServerMessage(*encoded);
  if (!again) failWith("encoding does not decode", *encoded);
  if (!(*again == *decoded)) failWith("round trip changed the message", *encoded);
  const auto reencoded = encodeServerMessage(*again);
  if (!reencoded || *reencoded != *encoded) failWith("encoding is not stable", *encoded);
  return 0;
}
