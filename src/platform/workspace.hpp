#pragma once

// Opening URLs and applications with the desktop's default handlers. Called
// on the main queue. Real implementation: xdg-open, started without a shell
// (platform/linux); fake: records what was opened (platform/fake).

#include <string>

namespace corvane::platform {

class Workspace {
 public:
  virtual ~Workspace() = default;

  // Hands an already validated URL to the desktop. True when the desktop
  // accepted it (its handler could be started).
  virtual bool openURL(const std::string& url) = 0;

  // Opens the application at `path`. True when it could be started.
  virtual bool openApplication(const std::string& path) = 0;
};

}  // namespace corvane::platform
