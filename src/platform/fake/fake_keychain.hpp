#pragma once

// An in-memory keychain for tests. Reads answer from scripted results first
// (per account, oldest first), then from the stored items; every read and
// write is recorded.

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/keychain.hpp"

namespace corvane::platform::fake {

class FakeKeychain final : public Keychain {
 public:
  std::map<std::string, std::string> items;
  std::vector<std::string> reads;                            // accounts, in order
  std::vector<std::pair<std::string, std::string>> writes;  // (account, value), in order

  // The next reads of `account` answer these, one each, before the store
  // answers again.
  void scriptReads(const std::string& account, std::vector<ReadResult> results) {
    auto& queue = scripted_[account];
    for (auto& result : results) queue.push_back(std::move(result));
  }

  ReadResult read(const std::string& account) override {
    reads.push_back(account);
    if (auto it = scripted_.find(account); it != scripted_.end() && !it->second.empty()) {
      ReadResult result = std::move(it->second.front());
      it->second.pop_front();
      return result;
    }
    if (auto it = items.find(account); it != items.end()) return {ReadResult::Status::found, it->second};
    return {ReadResult::Status::notFound, {}};
  }

  void write(const std::string& value, const std::string& account) override {
    writes.emplace_back(account, value);
    items[account] = value;
  }

  std::vector<std::string> writesTo(const std::string& account) const {
    std::vector<std::string> out;
    for (const auto& [a, v] : writes) {
      if (a == account) out.push_back(v);
    }
    return out;
  }

 private:
  std::map<std::string, std::deque<ReadResult>> scripted_;
};

}  // namespace corvane::platform::fake
