#pragma once

// An in-memory home folder for tests of the file-transfer service: folders,
// files with their bytes and dates, special files (a FIFO, say) and links
// that lead out of home. Paths are taken lexically; a path through an
// outside link is refused as the real one refuses it. Writes can be made to
// fail once the tree holds a given number of bytes (a full disk), and reads
// see later changes of a file's bytes (a file that shrinks while it is read).
// Test thread only.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "platform/file_revealer.hpp"
#include "platform/home_file_system.hpp"

namespace corvane::platform::fake {

class FakeHomeFileSystem final : public HomeFileSystem {
 public:
  enum class NodeKind { folder, file, special, outsideLink };
  struct Node {
    NodeKind kind = NodeKind::folder;
    std::shared_ptr<base::Bytes> bytes = std::make_shared<base::Bytes>();
    std::optional<base::Date> modifiedAt;
  };

  explicit FakeHomeFileSystem(std::string home = "/home/user");

  // Scripting. Parents are created as needed.
  void addFolder(const std::string& path);
  void addFile(const std::string& path, base::Bytes bytes, std::optional<base::Date> modifiedAt = std::nullopt);
  void addSpecial(const std::string& path);
  void addOutsideLink(const std::string& path);
  void remove(const std::string& path);

  // Inspection.
  bool has(const std::string& path) const { return nodes_.count(path) != 0; }
  // The bytes of a file (shared: changing them changes the file).
  std::shared_ptr<base::Bytes> bytesOf(const std::string& path) const;
  // Every path below `folder`, sorted.
  std::vector<std::string> pathsUnder(const std::string& folder) const;

  // Writes fail with "no space" once the tree's files would hold more.
  std::optional<std::size_t> capacity;
  std::map<StandardFolder, std::string> standardFolders;

  const std::string& homePath() const override { return home_; }
  std::optional<std::string> standardFolderPath(StandardFolder folder) const override;
  FileResult<ResolvedPath> resolve(std::string_view path) override;
  FileResult<DirectoryListing> list(std::string_view folderPath) override;
  FileResult<std::unique_ptr<ReadableFile>> openForReading(std::string_view path) override;
  FileStatus createDirectories(std::string_view path) override;
  bool exists(std::string_view folderPath, std::string_view name) override;
  FileResult<std::unique_ptr<TemporaryFile>> createTemporary(std::string_view folderPath,
                                                             std::string_view name) override;

  // Used by the temporary files.
  std::size_t storedBytes() const;
  std::map<std::string, Node>& nodes() { return nodes_; }

 private:
  std::optional<std::string> normalised(std::string_view path) const;

  std::string home_;
  std::map<std::string, Node> nodes_;
};

// Records every reveal.
class FakeFileRevealer final : public FileRevealer {
 public:
  struct Reveal {
    std::string path;
    bool isDirectory = false;
    friend bool operator==(const Reveal&, const Reveal&) = default;
  };
  std::vector<Reveal> reveals;
  void reveal(const std::string& path, bool isDirectory) override { reveals.push_back({path, isDirectory}); }
};

}  // namespace corvane::platform::fake
