#pragma once

// Test support: the dominant frequency of a stretch of audio, by Goertzel
// power at every candidate frequency on a 10 Hz grid (enough to tell a 1 kHz
// test tone from anything else). Header-only.

#include <cmath>
#include <numbers>
#include <vector>

namespace corvane::testing {

inline double tonePower(const std::vector<float>& samples, double rate, double hertz) {
  const double w = 2 * std::numbers::pi * hertz / rate;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float x : samples) {
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// 0 when the audio is silent.
inline double dominantFrequency(const std::vector<float>& samples, double rate, double low = 50, double high = 5000) {
  double best = 0, bestPower = 1e-9 * static_cast<double>(samples.size());
  for (double f = low; f <= high; f += 10) {
    const double p = tonePower(samples, rate, f);
    if (p > bestPower) {
      bestPower = p;
      best = f;
    }
  }
  return best;
}

}  // namespace corvane::testing
