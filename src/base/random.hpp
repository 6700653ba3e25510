#pragma once

// The system's cryptographically secure random generator (getrandom(2)).

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::base {

// Fills `out` with secure random bytes. Blocks only until the kernel's pool is
// initialised; aborts if the kernel refuses, since nothing secret may be made
// from a weaker source.
void secureRandomBytes(std::span<std::uint8_t> out);

// A uniform value in [0, bound) without modulo bias (bound > 0).
std::uint32_t secureRandomBelow(std::uint32_t bound);

}  // namespace corvane::base
