/*
 * Fills buffers straight from the kernel's generator and builds bounded integers from those bytes,
 * redrawing any value that would skew the result.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace corvane::base {

void secureRandomBytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may deliver fewer bytes than asked, so each pass requests only the rest; an
    // interrupted call is simply repeated.
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
}

std::uint32_t secureRandomBelow(std::uint32_t bound) {
  // Rejection sampling: draw from the largest multiple of `bound` below 2^32.
  const std::uint32_t limit = std::numeric_limits<std::uint32_t>::max() -
                              (std::numeric_limits<std::uint32_t>::max() % bound);
  for (;;) {
    std::uint8_t raw[4];
    secureRandomBytes(raw);
    const std::uint32_t value = (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) |
                                (std::uint32_t{raw[2]} << 8) | raw[3];
    // For bound 10 the limit is 4294967290; keeping the six values from there up would favour
    // remainders 0 to 5.
    if (value < limit) return value % bound;
  }
}

}  // namespace corvane::base
