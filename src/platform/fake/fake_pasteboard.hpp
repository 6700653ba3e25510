#pragma once

// A clipboard for tests: `text` is what a reader gets (nullopt: no text, for
// example an image is on it); writes are recorded.

#include <optional>
#include <string>
#include <vector>

#include "platform/pasteboard.hpp"

namespace corvane::platform::fake {

class FakePasteboard final : public Pasteboard {
 public:
  std::optional<std::string> text;
  std::vector<std::string> writes;
  int clears = 0;

  void readText(TextCompletion completion) override { completion(text); }

  void writeText(const std::string& value) override {
    ++clears;
    text = value;
    writes.push_back(value);
  }
};

}  // namespace corvane::platform::fake
