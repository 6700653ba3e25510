/*
 * Fills 16 bytes from the secure generator and converts them to and from text; parsing and writing
 * share one hyphen layout, so written text parses back to an equal value.
 */
#include "base/uuid.hpp"

#include "base/random.hpp"

namespace corvane::base {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }
}  // namespace

Uuid Uuid::random() {
  std::array<std::uint8_t, 16> bytes{};
  secureRandomBytes(bytes);
  // Overwrites only the high four bits: 0xA7 becomes 0x47.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < 36;) {
    if (isHyphenPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hexValue(text[i]);
    // Stays in bounds: the hyphens make digit pairs start at 0, 9, 14, 19 and 24, so the last pair
    // is 34 and 35, and exactly 16 bytes are filled.
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0 || isHyphenPosition(i + 1)) return std::nullopt;
    bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(bytes);
}

std::string Uuid::toString() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Four bytes give eight digits, so the first hyphen lands at position 8, where parse() expects
    // it.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes_[i] >> 4]);
    text.push_back(kDigits[bytes_[i] & 0x0F]);
  }
  return text;
}

}  // namespace corvane::base
