#pragma once

// Power assertions for tests: hands out increasing ids (0 while `fails`),
// records the names declared and the ids released.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/power.hpp"

namespace corvane::platform::fake {

class FakePower final : public Power {
 public:
  bool fails = false;
  std::vector<std::string> declared;
  std::vector<std::uint32_t> released;

  std::uint32_t declareUserActivity(const std::string& name) override {
    declared.push_back(name);
    return fails ? 0 : ++lastId_;
  }
  void releaseAssertion(std::uint32_t assertionId) override { released.push_back(assertionId); }

  // Assertions declared and not yet released.
  std::size_t held() const { return declared.size() - released.size(); }

 private:
  std::uint32_t lastId_ = 0;
};

}  // namespace corvane::platform::fake
