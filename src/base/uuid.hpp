#pragma once

// 128-bit identifiers (sessions, file transfers). Written upper case in the
// 8-4-4-4-12 form; parsed in either case.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::base {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random (version 4) UUID from the system's secure generator.
  static Uuid random();

  // Accepts exactly 36 characters: hexadecimal digits of either case with
  // hyphens at positions 8, 13, 18 and 23.
  static std::optional<Uuid> parse(std::string_view text);

  std::string toString() const;  // upper case
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace corvane::base
