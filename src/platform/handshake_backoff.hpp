#pragma once

// HandshakeBackoff: slows down guessing of the pairing code. Each failed TLS
// handshake (a wrong pre-shared key) is counted against its source address;
// after a few free failures every new handshake from that source waits before
// it starts, twice as long after each further failure, up to a maximum short
// enough that a phone with the right code from the same address still gets in
// within seconds. A success forgets the source's failures (only the code
// opens a handshake); so does a long quiet spell.
//
// Failures also gather into bursts per source, each reported once (source and
// count) when the source has been quiet for a while or the burst has gone on
// for the longest report interval. The code a peer tried is never seen here.
//
// A pure rule on times given by the caller (seconds of a monotonic clock), no
// locking: the listener calls it on its own strand. Memory is bounded: beyond
// the remembered-source limit the source with the stalest failure is
// forgotten.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform {

class HandshakeBackoff {
 public:
  struct Schedule {
    int freeFailures = 3;
    double firstDelaySeconds = 0.25;
    double maxDelaySeconds = 2.0;
    double forgetAfterSeconds = 600.0;
    double burstQuietSeconds = 5.0;
    double burstMaxSeconds = 60.0;
    std::size_t maxSources = 1024;
  };

  struct Report {
    std::string source;
    int failures = 0;

    friend bool operator==(const Report&, const Report&) = default;
  };

  explicit HandshakeBackoff(Schedule schedule);

  // How long a handshake from `source` that arrives now waits before it starts.
  double delayFor(const std::string& source, double now);

  void recordFailure(const std::string& source, double now);
  // The source knows the code: its failures no longer slow it down (a burst
  // already counted is still reported).
  void recordSuccess(const std::string& source, double now);

  // Bursts that are over by `now`, each once; they are forgotten here.
  std::vector<Report> takeDueReports(double now);
  // When the next burst falls due, if any is open.
  std::optional<double> nextReportTime() const;

 private:
  struct SourceState {
    int failures = 0;  // counted for the delay
    double lastFailure = 0;
    int burstFailures = 0;  // not yet reported
    double burstStart = 0;
  };

  void forgetStale(double now);
  double reportTime(const SourceState& state) const;

  Schedule schedule_;
  std::map<std::string, SourceState> sources_;
};

}  // namespace corvane::platform
