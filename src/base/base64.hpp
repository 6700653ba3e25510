#pragma once

// Standard base64 (RFC 4648: "+", "/", "=" padding, no line breaks), as the
// JSON messages carry bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace corvane::base {

std::string base64Encode(std::span<const std::uint8_t> bytes);

// Strict decoding: the length must be a multiple of 4, padding only at the
// end, and no characters outside the alphabet (no whitespace).
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace corvane::base
