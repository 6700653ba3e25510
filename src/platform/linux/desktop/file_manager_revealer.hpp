#pragma once

// Shows a file selected in the desktop's file manager: the
// org.freedesktop.FileManager1 ShowItems call on the session bus (GDBus),
// and when no file manager answers it, the file's folder opened with
// xdg-open through the process runner (never a shell). Called on the
// file-transfer queue; the D-Bus call blocks for at most a few seconds.

#include <memory>
#include <string>

#include "platform/file_revealer.hpp"
#include "platform/process_runner.hpp"

namespace corvane::platform::desktop {

class FileManagerRevealer final : public FileRevealer {
 public:
  explicit FileManagerRevealer(std::shared_ptr<ProcessRunner> runner, std::string xdgOpen = "/usr/bin/xdg-open");

  void reveal(const std::string& path, bool isDirectory) override;

  // The ShowItems call alone; false when no file manager took it.
  static bool showItems(const std::string& path);

 private:
  std::shared_ptr<ProcessRunner> runner_;
  std::string xdgOpen_;
};

}  // namespace corvane::platform::desktop
