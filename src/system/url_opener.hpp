#pragma once

// UrlOpener: opens a link typed on the phone in the desktop's browser or
// mail program, after url_policy has accepted it. Any queue.

#include <memory>
#include <string>

namespace corvane::platform {
class Workspace;
}

namespace corvane::system {

class UrlOpener {
 public:
  explicit UrlOpener(std::shared_ptr<platform::Workspace> workspace);

  // False when the link is refused (not a web or mail link, no host), there
  // is no desktop to open it, or the desktop could not open it.
  bool openURL(const std::string& text) const;

 private:
  const std::shared_ptr<platform::Workspace> workspace_;
};

}  // namespace corvane::system
