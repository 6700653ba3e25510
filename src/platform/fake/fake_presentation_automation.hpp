#pragma once

// Presentation automation for tests: every script run is recorded and
// answered from `results` (the default result when a script has none).

#include <map>
#include <string>
#include <vector>

#include "platform/presentation_automation.hpp"

namespace corvane::platform::fake {

class FakePresentationAutomation final : public PresentationAutomation {
 public:
  std::string bundleID = "libreoffice-impress";
  std::map<PresentationScript, PresentationScriptResult> results;
  PresentationScriptResult defaultResult;
  std::vector<PresentationScript> ran;

  bool drives(const std::string& id) const override { return id == bundleID; }
  PresentationScriptResult run(PresentationScript script) override {
    ran.push_back(script);
    auto found = results.find(script);
    return found == results.end() ? defaultResult : found->second;
  }
};

}  // namespace corvane::platform::fake
