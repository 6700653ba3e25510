/*
 * Keeps the whole tree in one flat map from absolute path to node; folders hold no child lists, so
 * parents and children are found by comparing path text. Lookups by resolve(), list(),
 * openForReading(), createDirectories() and createTemporary() first pass through normalised(),
 * which yields the map key or refuses the path. The scripting calls and exists() use their paths
 * as given, so these must already be in that form. Readers share a node's byte buffer, while
 * temporary files edit the map itself through nodes() until they are committed or discarded.
 */
#include "platform/fake/fake_home_file_system.hpp"

#include <algorithm>

namespace corvane::platform::fake {

namespace {

// "/home/user" gives "/home"; "/home", whose only slash is at 0, gives "/", and so does text
// without a slash. addFolder() relies on reaching "/" to end its recursion.
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

FileError error(FileError::Code code, std::string text) { return {code, std::move(text)}; }

class FakeReadableFile final : public ReadableFile {
 public:
  // `size_` is taken from `bytes_`, since the parameter has been moved from by then. This needs
  // `bytes_` to be declared before `size_`.
  explicit FakeReadableFile(std::shared_ptr<base::Bytes> bytes)
      : bytes_(std::move(bytes)), size_(static_cast<std::int64_t>(bytes_->size())) {}
  std::int64_t size() const override { return size_; }
  FileResult<std::size_t> readAt(std::int64_t offset, std::span<std::uint8_t> out) override {
    // Measured again on each read, while size() keeps the value from opening. If a 10-byte file is
    // cut to 4 bytes, reading 8 bytes at offset 2 returns 2, and reading at offset 4 returns 0,
    // the end of the file.
    const auto available = static_cast<std::int64_t>(bytes_->size());
    if (offset >= available) return std::size_t{0};
    const auto n = std::min<std::size_t>(out.size(), static_cast<std::size_t>(available - offset));
    std::copy_n(bytes_->begin() + offset, n, out.begin());
    return n;
  }

 private:
  std::shared_ptr<base::Bytes> bytes_;
  std::int64_t size_;
};

// A file being written, stored in the tree under its temporary path from the start. It ends either
// by commit(), which renames the node, or by discard(), which erases it; the destructor discards
// one that did neither.
class FakeTemporaryFile final : public TemporaryFile {
 public:
  FakeTemporaryFile(FakeHomeFileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  ~FakeTemporaryFile() override {
    if (!committed_) discard();
  }
  const std::string& path() const override { return path_; }
  FileStatus write(std::span<const std::uint8_t> data) override {
    // Looked up on each write, so a test can remove the node midway and make later writes fail.
    auto it = fs_.nodes().find(path_);
    if (it == fs_.nodes().end()) return error(FileError::Code::notFound, "No such file or directory");
    // Checked before anything is appended, so a refused write leaves the file as it was. Filling
    // up exactly is allowed: with capacity 10 and 6 bytes stored, a write of 4 passes and one of 5
    // fails.
    if (fs_.capacity && fs_.storedBytes() + data.size() > *fs_.capacity) {
      return error(FileError::Code::noSpace, "No space left on device");
    }
    it->second.bytes->insert(it->second.bytes->end(), data.begin(), data.end());
    return Done{};
  }
  FileResult<std::string> commit(std::string_view name) override {
    const std::string target = parentOf(path_) + "/" + std::string(name);
    // A taken name is never overwritten. The temporary file stays open for another commit() under
    // a different name.
    if (fs_.nodes().count(target)) return error(FileError::Code::exists, "File exists");
    // Extracting the node changes its key without copying the bytes, so buffers already handed out
    // stay attached to the file. The insert cannot collide, because the target was just found to
    // be free.
    auto node = fs_.nodes().extract(path_);
    if (node.empty()) return error(FileError::Code::notFound, "No such file or directory");
    node.key() = target;
    fs_.nodes().insert(std::move(node));
    committed_ = true;
    return target;
  }
  void discard() override {
    if (!committed_) fs_.nodes().erase(path_);
    // Also set after a discard, so that a second call or the destructor does not erase a newer
    // node at the same path.
    committed_ = true;
  }

 private:
  FakeHomeFileSystem& fs_;  // tests keep the file system alive longer
  std::string path_;
  bool committed_ = false;
};

}  // namespace

// `home` is kept as given and compared with normalised paths, so it must be absolute and have no
// trailing slash.
FakeHomeFileSystem::FakeHomeFileSystem(std::string home) : home_(std::move(home)) { addFolder(home_); }

// Creates missing ancestors first, top down; "/" itself is never stored. try_emplace leaves an
// existing node and its contents untouched.
void FakeHomeFileSystem::addFolder(const std::string& path) {
  if (path.empty() || path == "/") return;
  addFolder(parentOf(path));
  nodes_.try_emplace(path, Node{NodeKind::folder, std::make_shared<base::Bytes>(), base::Date{0}});
}

void FakeHomeFileSystem::addFile(const std::string& path, base::Bytes bytes, std::optional<base::Date> modifiedAt) {
  addFolder(parentOf(path));
  // Replaces the node with a new buffer. Readers already open keep the old one; to change a file
  // under them, edit the buffer from bytesOf().
  nodes_[path] = Node{NodeKind::file, std::make_shared<base::Bytes>(std::move(bytes)), modifiedAt};
}

void FakeHomeFileSystem::addSpecial(const std::string& path) {
  addFolder(parentOf(path));
  nodes_[path] = Node{NodeKind::special, std::make_shared<base::Bytes>(), base::Date{0}};
}

void FakeHomeFileSystem::addOutsideLink(const std::string& path) {
  addFolder(parentOf(path));
  nodes_[path] = Node{NodeKind::outsideLink, std::make_shared<base::Bytes>(), std::nullopt};
}

// Erases this one key; nodes below it stay, and an open reader still holds its bytes.
void FakeHomeFileSystem::remove(const std::string& path) { nodes_.erase(path); }

std::shared_ptr<base::Bytes> FakeHomeFileSystem::bytesOf(const std::string& path) const {
  auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : it->second.bytes;
}

std::vector<std::string> FakeHomeFileSystem::pathsUnder(const std::string& folder) const {
  std::vector<std::string> paths;
  for (const auto& [path, node] : nodes_) {
    // The added slash keeps siblings out: "/a/bc" is not under "/a/b". The folder itself is left
    // out too.
    if (path.rfind(folder + "/", 0) == 0) paths.push_back(path);
  }
  return paths;
}

std::size_t FakeHomeFileSystem::storedBytes() const {
  std::size_t total = 0;
  // Every node needs a non-null buffer here, which is why folders, special files and links get an
  // empty one.
  for (const auto& [path, node] : nodes_) total += node.bytes->size();
  return total;
}

// Reduces a path by its text alone: "/home/user/./a//../b" becomes "/home/user/b". Relative paths,
// paths outside home and paths through an outside link give nullopt; whether the target exists
// does not matter.
std::optional<std::string> FakeHomeFileSystem::normalised(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string> names;
  std::size_t start = 1;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string name(path.substr(start, slash - start));
    if (name == "..") {
      // ".." at the root stays at the root.
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    start = slash + 1;
  }
  std::string result;
  for (const auto& name : names) {
    result += "/" + name;
    // Each prefix is tested, so a link refuses everything below it as well as itself. A link
    // already dropped by ".." is not seen.
    auto it = nodes_.find(result);
    if (it != nodes_.end() && it->second.kind == NodeKind::outsideLink) return std::nullopt;
  }
  if (result.empty()) result = "/";
  // The slash in the prefix keeps "/home/user2" from passing as part of "/home/user".
  if (result != home_ && result.rfind(home_ + "/", 0) != 0) return std::nullopt;
  return result;
}

std::optional<std::string> FakeHomeFileSystem::standardFolderPath(StandardFolder folder) const {
  auto it = standardFolders.find(folder);
  // A test's entry wins over the default location; neither creates the folder.
  if (it != standardFolders.end()) return it->second;
  switch (folder) {
    case StandardFolder::downloads: return home_ + "/Downloads";
    case StandardFolder::desktop: return home_ + "/Desktop";
    case StandardFolder::documents: return home_ + "/Documents";
  }
  return std::nullopt;
}

FileResult<ResolvedPath> FakeHomeFileSystem::resolve(std::string_view path) {
  auto at = normalised(path);
  if (!at) return error(FileError::Code::outsideHome, "Outside home");
  // A path inside home with no node is still a success, with `info` empty; callers use that to
  // tell missing from refused.
  ResolvedPath result{*at, std::nullopt};
  auto it = nodes_.find(*at);
  if (it != nodes_.end()) {
    FileInfo info;
    info.kind = it->second.kind == NodeKind::folder ? FileKind::directory
                : it->second.kind == NodeKind::file ? FileKind::regular
                                                    : FileKind::other;
    info.size = info.kind == FileKind::regular ? static_cast<std::int64_t>(it->second.bytes->size()) : 0;
    info.modifiedAt = it->second.modifiedAt;
    result.info = info;
  }
  return result;
}

FileResult<DirectoryListing> FakeHomeFileSystem::list(std::string_view folderPath) {
  auto folder = resolve(folderPath);
  if (!folder) return folder.error();
  if (!folder->info) return error(FileError::Code::notFound, "No such file or directory");
  if (folder->info->kind != FileKind::directory) return error(FileError::Code::notDirectory, "Not a directory");
  DirectoryListing listing{folder->path, {}};
  // For the root, adding a slash would give "//", which matches nothing.
  const std::string prefix = folder->path == "/" ? "/" : folder->path + "/";
  for (const auto& [path, node] : nodes_) {
    if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size()) continue;
    const std::string name = path.substr(prefix.size());
    // A further slash means a deeper descendant, not a direct child.
    if (name.find('/') != std::string::npos) continue;
    DirectoryEntry entry;
    entry.name = name;
    // An outside link is listed by name only. resolve() would refuse it, leaving no value to take
    // `info` from.
    if (node.kind != NodeKind::outsideLink) {
      entry.resolvedPath = path;
      entry.info = resolve(path)->info;
    }
    listing.entries.push_back(std::move(entry));
  }
  return listing;
}

FileResult<std::unique_ptr<ReadableFile>> FakeHomeFileSystem::openForReading(std::string_view path) {
  auto at = normalised(path);
  if (!at) return error(FileError::Code::outsideHome, "Outside home");
  auto it = nodes_.find(*at);
  if (it == nodes_.end()) return error(FileError::Code::notFound, "No such file or directory");
  if (it->second.kind != NodeKind::file) return error(FileError::Code::notRegular, "Not a regular file");
  // The reader shares the buffer rather than copying it, so it sees later edits and survives
  // removal of the node.
  return std::unique_ptr<ReadableFile>(std::make_unique<FakeReadableFile>(it->second.bytes));
}

FileStatus FakeHomeFileSystem::createDirectories(std::string_view path) {
  auto at = normalised(path);
  if (!at) return error(FileError::Code::outsideHome, "Outside home");
  auto it = nodes_.find(*at);
  // A folder already there counts as success; any other kind at the path is refused.
  if (it != nodes_.end() && it->second.kind != NodeKind::folder) return error(FileError::Code::exists, "File exists");
  addFolder(*at);
  return Done{};
}

// Joins the two parts without normalising. Any kind of node counts, including an outside link.
bool FakeHomeFileSystem::exists(std::string_view folderPath, std::string_view name) {
  return nodes_.count(std::string(folderPath) + "/" + std::string(name)) != 0;
}

FileResult<std::unique_ptr<TemporaryFile>> FakeHomeFileSystem::createTemporary(std::string_view folderPath,
                                                                             std::string_view name) {
  auto folder = resolve(folderPath);
  if (!folder) return folder.error();
  if (!folder->info || folder->info->kind != FileKind::directory) {
    return error(FileError::Code::notFound, "No such file or directory");
  }
  // A slash would place the file in another folder than the one just checked.
  if (name.empty() || name.find('/') != std::string_view::npos) return error(FileError::Code::other, "Invalid argument");
  const std::string path = folder->path + "/" + std::string(name);
  // A node already under this name is replaced by an empty file.
  nodes_[path] = Node{NodeKind::file, std::make_shared<base::Bytes>(), base::Date{0}};
  return std::unique_ptr<TemporaryFile>(std::make_unique<FakeTemporaryFile>(*this, path));
}

}  // namespace corvane::platform::fake
