#include "platform/linux/desktop/xdg_workspace.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace corvane::platform::desktop {

XdgWorkspace::XdgWorkspace(std::shared_ptr<ProcessRunner> runner, std::string xdgOpen)
    : runner_(std::move(runner)), xdgOpen_(std::move(xdgOpen)) {}

bool XdgWorkspace::openURL(const std::string& url) {
  // A leading dash would read as an option of xdg-open; validated URLs start
  // with their scheme, but the workspace does not rely on its callers.
  if (!runner_ || url.empty() || url.front() == '-') return false;
  if (access(xdgOpen_.c_str(), X_OK) != 0) return false;
  return runner_->launch({xdgOpen_, {url}});
}

bool XdgWorkspace::openApplication(const std::string& path) {
  if (!runner_ || path.empty() || path.front() != '/') return false;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  if (S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0) return runner_->launch({path, {}});
  if (access(xdgOpen_.c_str(), X_OK) != 0) return false;
  return runner_->launch({xdgOpen_, {path}});
}

}  // namespace corvane::platform::desktop
