/*
 * Keeps one record per source with two independent counters: failures sets the delay,
 * burstFailures collects what the next report will say. A success clears only the first and
 * takeDueReports() only the second; forgetStale() drops a record once neither matters. The times
 * passed in must come from one clock, since ages are plain differences.
 */
#include "platform/handshake_backoff.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::platform {

HandshakeBackoff::HandshakeBackoff(Schedule schedule) : schedule_(schedule) {
  schedule_.maxSources = std::max<std::size_t>(schedule_.maxSources, 1);
}

double HandshakeBackoff::delayFor(const std::string& source, double now) {
  forgetStale(now);
  const auto found = sources_.find(source);
  // The age is checked again because forgetStale() keeps an old record while its burst is
  // unreported.
  if (found == sources_.end() || now - found->second.lastFailure >= schedule_.forgetAfterSeconds) return 0;
  // With the default schedule three failures cost nothing, the fourth gives 0.25 s, the fifth 0.5
  // s, the sixth 1 s, and from the seventh on the 2 s maximum holds.
  const int beyond = found->second.failures - schedule_.freeFailures;
  if (beyond <= 0) return 0;
  // Capped before the power so that a long run cannot overflow it.
  const double delay = schedule_.firstDelaySeconds * std::ldexp(1.0, std::min(beyond - 1, 30));
  return std::min(delay, schedule_.maxDelaySeconds);
}

void HandshakeBackoff::recordFailure(const std::string& source, double now) {
  forgetStale(now);
  if (!sources_.contains(source) && sources_.size() >= schedule_.maxSources) {
    // Forget the stalest source to stay bounded; an unreported burst of it is
    // lost, which only a flood from more addresses than remembered can cause.
    auto stalest = std::min_element(sources_.begin(), sources_.end(), [](const auto& a, const auto& b) {
      return a.second.lastFailure < b.second.lastFailure;
    });
    sources_.erase(stalest);
  }
  auto& state = sources_[source];
  // Only the delay count restarts after a long quiet spell; an unreported burst keeps adding up.
  if (state.failures > 0 && now - state.lastFailure >= schedule_.forgetAfterSeconds) state.failures = 0;
  if (state.burstFailures == 0) state.burstStart = now;
  ++state.failures;
  ++state.burstFailures;
  state.lastFailure = now;
}

void HandshakeBackoff::recordSuccess(const std::string& source, double now) {
  forgetStale(now);
  const auto found = sources_.find(source);
  if (found == sources_.end()) return;
  found->second.failures = 0;
  // A record with an open burst stays until takeDueReports() has reported it.
  if (found->second.burstFailures == 0) sources_.erase(found);
}

std::vector<HandshakeBackoff::Report> HandshakeBackoff::takeDueReports(double now) {
  std::vector<Report> due;
  for (auto& [source, state] : sources_) {
    if (state.burstFailures > 0 && reportTime(state) <= now) {
      due.push_back({source, state.burstFailures});
      state.burstFailures = 0;
    }
  }
  // Runs after the loop, since erasing inside it would invalidate the iteration.
  forgetStale(now);
  return due;
}

std::optional<double> HandshakeBackoff::nextReportTime() const {
  std::optional<double> next;
  for (const auto& [source, state] : sources_) {
    if (state.burstFailures == 0) continue;
    const double at = reportTime(state);
    if (!next || at < *next) next = at;
  }
  return next;
}

double HandshakeBackoff::reportTime(const SourceState& state) const {
  // Failures at 0, 2 and 4 s fall due at 9 s by default; one every second keeps moving the quiet
  // limit, so the burst falls due at 60 s.
  return std::min(state.lastFailure + schedule_.burstQuietSeconds, state.burstStart + schedule_.burstMaxSeconds);
}

void HandshakeBackoff::forgetStale(double now) {
  std::erase_if(sources_, [&](const auto& entry) {
    const SourceState& state = entry.second;
    return state.burstFailures == 0 &&
           (state.failures == 0 || now - state.lastFailure >= schedule_.forgetAfterSeconds);
  });
}

}  // namespace corvane::platform
