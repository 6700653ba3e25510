#pragma once

// HandshakeAdmission: which connections that have not finished their TLS
// handshake the local listener keeps. Anyone on the local network can connect
// before pairing; a flood of silent or half-finished handshakes, from one
// address or many, must neither exhaust descriptors and memory nor keep a
// real phone out. So the number of pending handshakes is bounded overall and
// per source address, and a newcomer is always admitted: room is made by
// dropping the oldest pending handshake of the newcomer's own source when that
// source is at its limit, else the oldest of the busiest source. A phone from
// a quiet address is never the busiest source, so a flood drops its own
// connections first.
//
// A pure rule with no clock and no locking: the listener calls it on its own
// strand and drops the connections it names.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform {

class HandshakeAdmission {
 public:
  struct Limits {
    std::size_t total = 64;
    std::size_t perSource = 8;
  };

  explicit HandshakeAdmission(Limits limits);

  // Records pending handshake `id` from `source` and returns the pending
  // handshakes to drop to make room for it, oldest first (forgotten here
  // already).
  std::vector<std::uint64_t> admit(std::uint64_t id, const std::string& source);

  // The handshake the listener should give up when the process runs short of
  // descriptors: the oldest of the busiest source. Nothing is forgotten;
  // remove() it once dropped.
  std::optional<std::uint64_t> pickVictim() const;

  // The handshake finished, failed or was dropped. Unknown ids are ignored.
  void remove(std::uint64_t id);

  std::size_t pendingCount() const { return sources_.size(); }
  std::size_t pendingFrom(const std::string& source) const;

 private:
  struct Entry {
    std::uint64_t id;
    std::uint64_t order;
  };

  std::optional<std::uint64_t> oldestOfBusiest() const;

  Limits limits_;
  std::uint64_t nextOrder_ = 0;
  // Per source, its pending handshakes in arrival order.
  std::map<std::string, std::deque<Entry>> bySource_;
  std::map<std::uint64_t, std::string> sources_;
};

}  // namespace corvane::platform
