#pragma once

// FileRevealer: shows a file to the person at the computer, selected in their
// file manager. Called on the file-transfer queue with a path the caller
// already confined to home; it may block briefly. Real implementation: the
// desktop's FileManager1 D-Bus service, else the folder opened with xdg-open
// (platform/linux/desktop); fake: records the paths (platform/fake).

#include <string>

namespace corvane::platform {

class FileRevealer {
 public:
  virtual ~FileRevealer() = default;

  // `isDirectory`: the path is a folder (a fallback that can only open
  // folders then opens it instead of its parent).
  virtual void reveal(const std::string& path, bool isDirectory) = 0;
};

}  // namespace corvane::platform
