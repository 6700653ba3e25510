/*
 * Keeps two maps in step, one from source to its pending handshakes and one from handshake id to
 * source. admit() and remove() change both, so sources_.size() is the overall count and the front
 * of a source's deque is its oldest handshake.
 */
#include "platform/handshake_admission.hpp"

#include <algorithm>

namespace corvane::platform {

HandshakeAdmission::HandshakeAdmission(Limits limits) : limits_(limits) {
  // Raised first because std::clamp needs its upper bound to be no less than 1. A perSource of 0
  // would make admit() call front() on an empty deque.
  limits_.total = std::max<std::size_t>(limits_.total, 1);
  limits_.perSource = std::clamp<std::size_t>(limits_.perSource, 1, limits_.total);
}

std::vector<std::uint64_t> HandshakeAdmission::admit(std::uint64_t id, const std::string& source) {
  std::vector<std::uint64_t> dropped;
  // An id admitted again counts once and becomes the newest.
  remove(id);
  while (pendingFrom(source) >= limits_.perSource) {
    const std::uint64_t oldest = bySource_[source].front().id;
    remove(oldest);
    dropped.push_back(oldest);
  }
  // With a total of 4 and sources holding 3 and 1, a newcomer from a third address displaces the
  // oldest of the 3.
  while (sources_.size() >= limits_.total) {
    const auto victim = oldestOfBusiest();
    if (!victim) break;
    remove(*victim);
    dropped.push_back(*victim);
  }
  bySource_[source].push_back({id, nextOrder_++});
  sources_[id] = source;
  return dropped;
}

std::optional<std::uint64_t> HandshakeAdmission::pickVictim() const { return oldestOfBusiest(); }

std::optional<std::uint64_t> HandshakeAdmission::oldestOfBusiest() const {
  const std::deque<Entry>* busiest = nullptr;
  for (const auto& [source, entries] : bySource_) {
    if (entries.empty()) continue;
    // Among equally busy sources the one holding the oldest handshake goes.
    if (!busiest || entries.size() > busiest->size() ||
        (entries.size() == busiest->size() && entries.front().order < busiest->front().order)) {
      busiest = &entries;
    }
  }
  if (!busiest) return std::nullopt;
  return busiest->front().id;
}

void HandshakeAdmission::remove(std::uint64_t id) {
  const auto found = sources_.find(id);
  if (found == sources_.end()) return;
  const auto entries = bySource_.find(found->second);
  if (entries != bySource_.end()) {
    auto& queue = entries->second;
    queue.erase(std::remove_if(queue.begin(), queue.end(), [id](const Entry& entry) { return entry.id == id; }),
                queue.end());
    // Emptied sources are erased so the map does not grow with every address seen.
    if (queue.empty()) bySource_.erase(entries);
  }
  sources_.erase(found);
}

std::size_t HandshakeAdmission::pendingFrom(const std::string& source) const {
  const auto found = bySource_.find(source);
  return found == bySource_.end() ? 0 : found->second.size();
}

}  // namespace corvane::platform
