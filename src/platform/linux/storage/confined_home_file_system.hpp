#pragma once

// The home folder for the file-transfer service, confined on Linux. Every
// path is walked one name at a time from an open descriptor of home, each
// step opened with O_NOFOLLOW relative to the folder before it, so a link is
// only ever followed by reading it and walking its target the same way: a
// target outside home is refused, and nothing a racing program swaps in can
// move a later step outside. Reads open only regular files (checked on the
// descriptor before and after opening, without blocking on a FIFO); new
// files are created with O_EXCL and moved into place with RENAME_NOREPLACE.
//
// Thread-safe (no mutable shared state); called on the file-transfer queue.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/home_file_system.hpp"

namespace corvane::platform::storage {

struct Located;

class ConfinedHomeFileSystem final : public HomeFileSystem {
 public:
  // `home`: the home folder (its links are resolved here); `configHome`: where
  // user-dirs.dirs is read (empty: $XDG_CONFIG_HOME, else home/.config).
  // Nullptr when home cannot be opened.
  static std::shared_ptr<ConfinedHomeFileSystem> open(const std::string& home, std::string configHome = {});
  // The current user's home ($HOME, else the password database).
  static std::shared_ptr<ConfinedHomeFileSystem> openForCurrentUser();

  ConfinedHomeFileSystem(int homeFd, std::string homePath, std::vector<std::string> homeNames,
                         std::string configHome);
  ~ConfinedHomeFileSystem() override;
  ConfinedHomeFileSystem(const ConfinedHomeFileSystem&) = delete;
  ConfinedHomeFileSystem& operator=(const ConfinedHomeFileSystem&) = delete;

  const std::string& homePath() const override { return homePath_; }
  std::optional<std::string> standardFolderPath(StandardFolder folder) const override;
  FileResult<ResolvedPath> resolve(std::string_view path) override;
  FileResult<DirectoryListing> list(std::string_view folderPath) override;
  FileResult<std::unique_ptr<ReadableFile>> openForReading(std::string_view path) override;
  FileStatus createDirectories(std::string_view path) override;
  bool exists(std::string_view folderPath, std::string_view name) override;
  FileResult<std::unique_ptr<TemporaryFile>> createTemporary(std::string_view folderPath,
                                                             std::string_view name) override;

 private:
  FileResult<Located> locate(std::string_view path, bool createMissing = false) const;
  std::string pathOf(const std::vector<std::string>& names) const;

  const int homeFd_;
  const std::string homePath_;
  const std::vector<std::string> homeNames_;
  const std::string configHome_;
};

// The folder user-dirs.dirs names under `key` (XDG_DOWNLOAD_DIR, ...), with
// $HOME replaced by `home`; nullopt when the file or the key is missing or
// the value is neither absolute nor under $HOME.
std::optional<std::string> xdgUserDirectory(const std::string& userDirsFile, const std::string& home,
                                            const std::string& key);

}  // namespace corvane::platform::storage
