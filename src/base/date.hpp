#pragma once

// A point in wall-clock time. The wire form counts seconds since 2001-01-01
// 00:00:00 UTC, the reference date of the phone's platform.

namespace corvane::base {

inline constexpr double kSecondsFrom1970To2001 = 978307200.0;

struct Date {
  double secondsSince1970 = 0;

  static Date fromReferenceSeconds(double secondsSince2001) { return {secondsSince2001 + kSecondsFrom1970To2001}; }
  double referenceSeconds() const { return secondsSince1970 - kSecondsFrom1970To2001; }

  friend bool operator==(const Date&, const Date&) = default;
};

}  // namespace corvane::base
