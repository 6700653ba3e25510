#pragma once

// Small private files of one user (the keychain file store and the settings
// file): a directory that only the user may enter (0700), files written
// atomically through a temporary file and a rename, and never a symbolic link
// followed at the last step, so another local user cannot redirect a write or
// plant a file to be read. Blocking calls; used from the main queue.

#include <string>
#include <string_view>

namespace corvane::platform::storage {

// $XDG_DATA_HOME or ~/.local/share, and $XDG_CONFIG_HOME or ~/.config (an
// XDG variable that is not an absolute path is ignored, as the base-directory
// rules say), each followed by "/corvane-helper".
std::string helperDataDirectory();
std::string helperConfigDirectory();

class PrivateDirectory {
 public:
  // Opens `path`, creating it (and missing parents) when needed. The last
  // component must be a real directory owned by this user; its mode is
  // tightened to 0700.
  explicit PrivateDirectory(std::string path);
  ~PrivateDirectory();
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  enum class ReadStatus { ok, missing, failed };
  // Reads a regular file of this directory (not a link). Files larger than
  // 1 MiB fail: ours are a few hundred bytes.
  ReadStatus read(const std::string& name, std::string& contents) const;
  // Writes `contents` into a new temporary file (mode 0600), syncs it and
  // renames it over `name`. A failure leaves the old file as it was.
  bool writeAtomically(const std::string& name, std::string_view contents) const;
  bool remove(const std::string& name) const;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace corvane::platform::storage
