#pragma once

// A workspace for tests: records the URLs and applications opened and
// answers with `accepts`.

#include <string>
#include <vector>

#include "platform/workspace.hpp"

namespace corvane::platform::fake {

class FakeWorkspace final : public Workspace {
 public:
  bool accepts = true;
  std::vector<std::string> openedURLs;
  std::vector<std::string> openedApplications;

  bool openURL(const std::string& url) override {
    openedURLs.push_back(url);
    return accepts;
  }
  bool openApplication(const std::string& path) override {
    openedApplications.push_back(path);
    return accepts;
  }
};

}  // namespace corvane::platform::fake
