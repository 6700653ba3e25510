#pragma once

// Opens URLs and applications with the desktop's default handlers through
// xdg-open, started through the process runner (never a shell). Success
// means the handler could be started; it is not waited for, since a handler
// may stay in the foreground as long as the opened program runs. Main queue.

#include <memory>
#include <string>

#include "platform/process_runner.hpp"
#include "platform/workspace.hpp"

namespace corvane::platform::desktop {

class XdgWorkspace final : public Workspace {
 public:
  explicit XdgWorkspace(std::shared_ptr<ProcessRunner> runner, std::string xdgOpen = "/usr/bin/xdg-open");

  bool openURL(const std::string& url) override;
  // An executable file is started directly; anything else (a .desktop file,
  // a folder) is handed to xdg-open.
  bool openApplication(const std::string& path) override;

 private:
  std::shared_ptr<ProcessRunner> runner_;
  std::string xdgOpen_;
};

}  // namespace corvane::platform::desktop
