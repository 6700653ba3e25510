/*
 * Turns absolute paths into open descriptors below one home folder, then lists, reads and writes
 * through those descriptors instead of through path strings. locate() is the shared entry:
 * namesBelow() strips the home prefix and walk() follows the remaining names, giving a Located
 * with the folder descriptor, the links-free names and an optional leaf. Callers look at exists()
 * and leaf to tell a folder, an existing non-folder and a missing last name apart. The lasting
 * state is the home descriptor and a few constant strings. A new file goes through
 * createTemporary(), write() and commit(), in that order.
 */
#include "platform/linux/storage/confined_home_file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <utility>

#ifndef RENAME_NOREPLACE
// C library headers may lack this name; the value is the kernel's own flag bit for renameat2.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace corvane::platform::storage {

namespace {

// A link chain longer than this is a loop (the kernel's own limit).
constexpr int kMaxLinkHops = 40;
// Bounds the work one request can cause, links included.
constexpr std::size_t kMaxComponents = 4096;

// Sole owner of a descriptor, with -1 meaning none. Moving leaves -1 behind, so each descriptor is
// closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  // Gives up ownership without closing; the caller must close the result or pass it to something
  // that will.
  int release() { return std::exchange(fd_, -1); }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string describe(int error) {
  char buffer[256];
  // GNU strerror_r returns the text, possibly not in `buffer`.
  return ::strerror_r(error, buffer, sizeof buffer);
}

// Takes the error number as an argument, so errno is read at the call, before describe() can
// change it. Numbers without a case, such as ELOOP or ENAMETOOLONG, become `other` and keep just
// their text.
FileError errorFrom(int error) {
  FileError::Code code = FileError::Code::other;
  switch (error) {
    case ENOENT: code = FileError::Code::notFound; break;
    case ENOTDIR: code = FileError::Code::notDirectory; break;
    case EEXIST: code = FileError::Code::exists; break;
    case ENOSPC:
    case EDQUOT: code = FileError::Code::noSpace; break;
    case EACCES:
    case EPERM: code = FileError::Code::denied; break;
    default: break;
  }
  return {code, describe(error)};
}

FileError outside() { return {FileError::Code::outsideHome, "The path leads outside the home folder"}; }

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    // Empty parts are dropped, so "a//b/" gives {"a", "b"} and "/" gives an empty list.
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// "." and ".." removed lexically, as a URL is standardised; ".." at the root
// stays at the root.
std::vector<std::string> lexicalNames(std::string_view absolutePath) {
  std::vector<std::string> names;
  for (auto& part : split(absolutePath)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(std::move(part));
  }
  return names;
}

// The names below home, or nullopt when the path is not home or inside it.
std::optional<std::vector<std::string>> namesBelow(const std::vector<std::string>& home, std::string_view path) {
  // A NUL is refused because c_str() would end the name there, and the system calls would see
  // another path than the one checked here.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  auto names = lexicalNames(path);
  // The size test must come first, since std::equal reads home.size() elements of `names`. Whole
  // names are compared: with home {"home", "u"}, "/home/u/x/../y" leaves {"y"}, while "/home/u2"
  // and "/home/u/../v" are refused.
  if (names.size() < home.size() || !std::equal(home.begin(), home.end(), names.begin())) return std::nullopt;
  return std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(home.size()), names.end());
}

// Accepts one directory entry name and nothing that could lead to another folder, which lets
// callers use it directly relative to a folder descriptor.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.size() <= NAME_MAX;
}

// Anything that is neither a folder nor a regular file keeps the kind and size FileInfo starts
// with. The time joins both fields: 5 s and 500000000 ns give 5.5.
FileInfo infoFrom(const struct stat& st) {
  FileInfo info;
  if (S_ISDIR(st.st_mode)) {
    info.kind = FileKind::directory;
  } else if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::regular;
    info.size = st.st_size;
  }
  info.modifiedAt = base::Date{static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9};
  return info;
}

std::optional<FileInfo> infoOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return infoFrom(st);
}

// O_PATH gets a handle without opening the content, so it needs no read permission and does not
// wait on a FIFO. With O_NOFOLLOW a link yields a descriptor of the link itself, which walk()
// detects with fstat; adding O_DIRECTORY makes a link fail with ENOTDIR instead.
int openStep(int dirFd, const std::string& name, int extraFlags = 0) {
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | extraFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// Where a walk ended: the folder chain below home with a descriptor of its
// last folder, and the leaf inside it when the target is not a folder.
struct Located {
  std::vector<std::string> names;
  Fd dir;
  std::optional<std::string> leaf;  // set: the target is `leaf` inside `dir`
  Fd leafFd;                        // O_PATH of the leaf; invalid when it does not exist

  // Without a leaf the target is the folder `dir`, which is already open and therefore exists.
  bool exists() const { return !leaf || leafFd.valid(); }
  // The descriptor stays owned by this Located; it is -1 when the leaf is missing, so check
  // exists() first.
  int targetFd() const { return leaf ? leafFd.get() : dir.get(); }
};

namespace {

// Reopens a folder chain from home, refusing any link met on the way (the
// names were links-free when they were walked).
FileResult<Fd> reopenChain(int homeFd, const std::vector<std::string>& names) {
  // Starts from a duplicate so the caller's home descriptor stays open. An empty `names` simply
  // returns that duplicate, which is how locate() gets its starting folder.
  Fd current(::fcntl(homeFd, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return errorFrom(errno);
  for (const auto& name : names) {
    Fd next(openStep(current.get(), name, O_DIRECTORY));
    if (!next.valid()) return errorFrom(errno);
    current = std::move(next);
  }
  return current;
}

// Walks `pending` from `start`. Links are read and their targets walked the
// same way; an absolute target must lie inside home and restarts from home.
// A missing last name is not an error: the result then has a leaf without a
// descriptor. `createMissing` makes missing names folders instead.
FileResult<Located> walk(int homeFd, const std::vector<std::string>& homeNames, Located start,
                         std::deque<std::string> pending, bool createMissing) {
  Located at = std::move(start);
  // Hops and steps count over the whole walk and are not reset when a link is expanded, so links
  // that lead to more links still run into the limits.
  int hops = 0;
  std::size_t steps = 0;
  // True when the name just taken is effectively the last one, because what remains would not move
  // the walk anywhere.
  auto onlyEmptyLeft = [&] {
    for (const auto& name : pending) {
      if (!name.empty() && name != ".") return false;
    }
    return true;
  };
  while (!pending.empty()) {
    if (++steps > kMaxComponents) return FileError{FileError::Code::other, describe(ENAMETOOLONG)};
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    // ".." arrives here from relative link targets; namesBelow() has already removed it from
    // requested paths and absolute targets.
    if (name == "..") {
      // Going above home is an error here, not a stay at the root. A link in home/d with the
      // target "../../etc" empties `names` at the first ".." and is refused at the second.
      if (at.names.empty()) return outside();
      at.names.pop_back();
      // The parent is reopened by name from home. Opening ".." of the current folder could lead
      // outside if that folder had been moved elsewhere meanwhile.
      auto parent = reopenChain(homeFd, at.names);
      if (!parent) return parent.error();
      at.dir = std::move(parent.value());
      continue;
    }
    if (name.size() > NAME_MAX) return errorFrom(ENAMETOOLONG);
    Fd fd(openStep(at.dir.get(), name));
    if (!fd.valid() && errno == ENOENT && createMissing) {
      // EEXIST means someone else created the name first. The reopen below then examines whatever
      // is there, so a link or a file is handled like one that existed from the start.
      if (::mkdirat(at.dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return errorFrom(errno);
      fd = Fd(openStep(at.dir.get(), name));
    }
    if (!fd.valid()) {
      const int error = errno;
      // With {"new.txt"} pending, a missing name ends the walk as a leaf without descriptor. With
      // {"new", "a.txt"} the missing "new" is an error, since nothing can be located below it.
      if (error == ENOENT && onlyEmptyLeft()) {
        at.leaf = std::move(name);
        return at;
      }
      return errorFrom(error);
    }
    // The type comes from the opened descriptor, so replacing the name afterwards cannot change
    // what was checked.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errorFrom(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++hops > kMaxLinkHops) return errorFrom(ELOOP);
      // Reads the very link that was opened, whatever the name means now.
      char target[PATH_MAX];
      // readlinkat adds no terminating NUL, so the text is built from the returned length.
      const auto length = ::readlinkat(fd.get(), "", target, sizeof target - 1);
      if (length <= 0) return errorFrom(length == 0 ? ENOENT : errno);
      const std::string_view text(target, static_cast<std::size_t>(length));
      std::vector<std::string> parts;
      if (text.front() == '/') {
        auto below = namesBelow(homeNames, text);
        if (!below) return outside();
        auto home = reopenChain(homeFd, {});
        // The walk starts again at home, so folder and names must be reset together; `names` must
        // always describe the folder `dir` refers to.
        if (!home) return home.error();
        at.dir = std::move(home.value());
        at.names.clear();
        parts = std::move(*below);
      } else {
        // ".." in a relative target is taken physically, after the links
        // before it were resolved.
        parts = split(text);
      }
      if (pending.size() + parts.size() > kMaxComponents) return errorFrom(ENAMETOOLONG);
      // The target takes the link's place at the front, and the link's own name is never added to
      // `names`. In Docs, a link to "../Pics" with "a.png" still pending gives {"..", "Pics",
      // "a.png"}, which ends at Pics/a.png.
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      at.dir = std::move(fd);
      at.names.push_back(std::move(name));
      continue;
    }
    // A non-folder can only be the end of a path; "a.txt/b" stops here as notDirectory.
    if (!onlyEmptyLeft()) return errorFrom(ENOTDIR);
    at.leaf = std::move(name);
    at.leafFd = std::move(fd);
    return at;
  }
  // All names were folders, or there were none because the path was home itself, so the result has
  // no leaf.
  return at;
}

// The size is the one measured when the file was opened; readAt() goes by what the file holds at
// the time of the read.
class LinuxReadableFile final : public ReadableFile {
 public:
  LinuxReadableFile(Fd fd, std::int64_t size) : fd_(std::move(fd)), size_(size) {}
  std::int64_t size() const override { return size_; }
  FileResult<std::size_t> readAt(std::int64_t offset, std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    // pread may return less than asked, so it repeats until the span is full or the file ends.
    // With 10 bytes in the file, offset 8 and a span of 4, the result is 2.
    while (done < out.size()) {
      const auto n = ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errorFrom(errno);
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

 private:
  Fd fd_;
  std::int64_t size_;
};

// A file under a temporary name that ends in one of two ways: commit() renames it, or discard()
// removes it. Destroying it uncommitted discards it, so an abandoned transfer leaves no partial
// file under that name.
class LinuxTemporaryFile final : public TemporaryFile {
 public:
  // `path_` is built from the members, not from the moved-from parameters. This relies on
  // folderPath_ and name_ being declared before path_.
  LinuxTemporaryFile(Fd dir, std::string folderPath, std::string name, Fd fd)
      : dir_(std::move(dir)),
        folderPath_(std::move(folderPath)),
        name_(std::move(name)),
        path_(folderPath_ + "/" + name_),
        fd_(std::move(fd)) {}
  ~LinuxTemporaryFile() override {
    if (!committed_) discard();
  }

  const std::string& path() const override { return path_; }

  FileStatus write(std::span<const std::uint8_t> data) override {
    // The descriptor is gone once commit() has closed it or discard() has run, so later writes
    // fail.
    if (!fd_.valid()) return errorFrom(EBADF);
    while (!data.empty()) {
      const auto n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errorFrom(errno);
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return Done{};
  }

  // A taken name gives `exists` and leaves the temporary file in place, so the caller can commit
  // again under another name. The close is then skipped, as the descriptor was released the first
  // time.
  FileResult<std::string> commit(std::string_view name) override {
    if (discarded_ || committed_) return errorFrom(EBADF);
    if (!isPlainName(name)) return errorFrom(EINVAL);
    if (fd_.valid()) {
      // Some file systems report a failed write-back only here.
      if (::close(fd_.release()) != 0 && errno != EINTR) return errorFrom(errno);
    }
    const std::string target(name);
    // Both names are relative to the same folder descriptor, so the file stays in its folder even
    // if that folder's path changes during the transfer.
    if (::renameat2(dir_.get(), name_.c_str(), dir_.get(), target.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return errorFrom(errno);
      // A file system without RENAME_NOREPLACE: a hard link never replaces
      // either.
      if (::linkat(dir_.get(), name_.c_str(), dir_.get(), target.c_str(), 0) != 0) return errorFrom(errno);
      ::unlinkat(dir_.get(), name_.c_str(), 0);
    }
    committed_ = true;
    return folderPath_ + "/" + target;
  }

  // Does nothing the second time or after a commit, which lets the destructor call it without
  // knowing what happened before.
  void discard() override {
    if (discarded_ || committed_) return;
    discarded_ = true;
    fd_.reset();
    ::unlinkat(dir_.get(), name_.c_str(), 0);
  }

 private:
  Fd dir_;
  std::string folderPath_;
  std::string name_;
  std::string path_;
  Fd fd_;
  // At most one of the two flags is ever set, and neither is cleared again.
  bool committed_ = false;
  bool discarded_ = false;
};

}  // namespace

std::optional<std::string> xdgUserDirectory(const std::string& userDirsFile, const std::string& home,
                                            const std::string& key) {
  std::ifstream in(userDirsFile);
  if (!in) return std::nullopt;
  // Reading continues after a match, so the last usable line for the key wins; an unusable one
  // leaves an earlier result standing.
  std::optional<std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    // Comparing the "=" too keeps a longer key that merely begins with `key` from matching.
    if (line.compare(start, key.size() + 1, key + "=") != 0) continue;
    std::string value = line.substr(start + key.size() + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    // The length test matters for a lone quote, which is both first and last character.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value == "$HOME") {
      found = home;
    } else if (value.rfind("$HOME/", 0) == 0) {
      // Position 5 keeps the slash: "$HOME/Files" with home "/home/u" becomes "/home/u/Files".
      found = home + value.substr(5);
    } else if (!value.empty() && value.front() == '/') {
      found = value;
    }
  }
  return found;
}

std::shared_ptr<ConfinedHomeFileSystem> ConfinedHomeFileSystem::open(const std::string& home, std::string configHome) {
  if (home.empty() || home.front() != '/') return nullptr;
  // Home is stored with its links resolved, so namesBelow() compares paths and absolute link
  // targets with the real location.
  char* resolved = ::realpath(home.c_str(), nullptr);
  if (!resolved) return nullptr;
  std::string homePath(resolved);
  std::free(resolved);
  Fd fd(::open(homePath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  if (configHome.empty()) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    configHome = xdg && xdg[0] == '/' ? std::string(xdg) : homePath + "/.config";
  }
  // The names must be taken before homePath is moved into the new object.
  auto names = lexicalNames(homePath);
  return std::make_shared<ConfinedHomeFileSystem>(fd.release(), std::move(homePath), std::move(names),
                                                  std::move(configHome));
}

std::shared_ptr<ConfinedHomeFileSystem> ConfinedHomeFileSystem::openForCurrentUser() {
  // An absolute $HOME decides alone: if it cannot be opened the result is nullptr, and the
  // password database is not tried.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return open(home);
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
  // strings of the entry live in `buffer`, which must outlast the call to open().
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return nullptr;
  return open(result->pw_dir);
}

// Takes ownership of homeFd, which the destructor closes.
ConfinedHomeFileSystem::ConfinedHomeFileSystem(int homeFd, std::string homePath, std::vector<std::string> homeNames,
                                               std::string configHome)
    : homeFd_(homeFd),
      homePath_(std::move(homePath)),
      homeNames_(std::move(homeNames)),
      configHome_(std::move(configHome)) {}

ConfinedHomeFileSystem::~ConfinedHomeFileSystem() { ::close(homeFd_); }

std::string ConfinedHomeFileSystem::pathOf(const std::vector<std::string>& names) const {
  // A home of "/" becomes an empty prefix so that names do not start with two slashes: {"a"} gives
  // "/a", and no names give "/".
  std::string path = homePath_ == "/" ? std::string() : homePath_;
  for (const auto& name : names) path += "/" + name;
  return path.empty() ? "/" : path;
}

std::optional<std::string> ConfinedHomeFileSystem::standardFolderPath(StandardFolder folder) const {
  const char* key = "XDG_DOWNLOAD_DIR";
  const char* fallback = "Downloads";
  if (folder == StandardFolder::desktop) {
    key = "XDG_DESKTOP_DIR";
    fallback = "Desktop";
  } else if (folder == StandardFolder::documents) {
    key = "XDG_DOCUMENTS_DIR";
    fallback = "Documents";
  }
  // A configured folder is returned as written, even outside home; the refusal comes when the path
  // is passed to a method that uses locate().
  if (auto configured = xdgUserDirectory(configHome_ + "/user-dirs.dirs", pathOf({}), key)) return configured;
  return pathOf({fallback});
}

// The returned Located owns its own descriptors, so it stays usable independently of homeFd_. With
// createMissing, missing folders are made even when a later name fails.
FileResult<Located> ConfinedHomeFileSystem::locate(std::string_view path, bool createMissing) const {
  auto below = namesBelow(homeNames_, path);
  if (!below) return outside();
  auto home = reopenChain(homeFd_, {});
  if (!home) return home.error();
  Located start;
  start.dir = std::move(home.value());
  return walk(homeFd_, homeNames_, std::move(start), std::deque<std::string>(below->begin(), below->end()),
              createMissing);
}

FileResult<ResolvedPath> ConfinedHomeFileSystem::resolve(std::string_view path) {
  auto located = locate(path);
  if (!located) return located.error();
  auto& at = located.value();
  ResolvedPath result;
  auto names = at.names;
  if (at.leaf) names.push_back(*at.leaf);
  result.path = pathOf(names);
  // A missing last name still succeeds, with a path but no info; a missing name earlier in the
  // path has already failed in locate().
  if (at.exists()) result.info = infoOf(at.targetFd());
  return result;
}

FileResult<DirectoryListing> ConfinedHomeFileSystem::list(std::string_view folderPath) {
  auto located = locate(folderPath);
  if (!located) return located.error();
  auto& at = located.value();
  if (!at.exists()) return errorFrom(ENOENT);
  if (at.leaf) return errorFrom(ENOTDIR);

  // The walked descriptor is O_PATH and cannot be read from, so "." is opened through it to get a
  // readable one for the same folder.
  Fd readable(::openat(at.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid()) return errorFrom(errno);
  DIR* stream = ::fdopendir(readable.get());
  if (!stream) return errorFrom(errno);
  // The stream owns the descriptor from here on. Releasing it before fdopendir succeeded would
  // leak it on failure.
  readable.release();

  DirectoryListing listing;
  listing.path = pathOf(at.names);
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirectoryEntry item;
    item.name = name;
    struct stat st {};
    // An entry that vanished since readdir is left out of the listing without failing the whole
    // call.
    if (::fstatat(::dirfd(stream), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISLNK(st.st_mode)) {
      auto names = at.names;
      names.push_back(name);
      item.resolvedPath = pathOf(names);
      item.info = infoFrom(st);
    } else {
      // walk() consumes its start, so each link gets a fresh duplicate of the folder together with
      // its names.
      Located from;
      from.names = at.names;
      from.dir = Fd(::fcntl(at.dir.get(), F_DUPFD_CLOEXEC, 0));
      if (!from.dir.valid()) continue;
      auto target = walk(homeFd_, homeNames_, std::move(from), {name}, false);
      // A link that leads outside home or fails otherwise is still listed, without resolved path
      // or info. One whose target is missing inside home gets the path but no info.
      if (target) {
        auto names = target->names;
        if (target->leaf) names.push_back(*target->leaf);
        item.resolvedPath = pathOf(names);
        if (target->exists()) item.info = infoOf(target->targetFd());
      }
    }
    listing.entries.push_back(std::move(item));
  }
  ::closedir(stream);
  return listing;
}

FileResult<std::unique_ptr<ReadableFile>> ConfinedHomeFileSystem::openForReading(std::string_view path) {
  auto located = locate(path);
  if (!located) return located.error();
  auto& at = located.value();
  if (!at.exists()) return errorFrom(ENOENT);
  if (!at.leaf) return FileError{FileError::Code::notRegular, describe(EISDIR)};
  struct stat before {};
  if (::fstat(at.leafFd.get(), &before) != 0) return errorFrom(errno);
  // Checked before the real open because merely opening a device or a FIFO can have effects.
  if (!S_ISREG(before.st_mode)) return FileError{FileError::Code::notRegular, "Not a regular file"};
  // O_NONBLOCK: should a FIFO be swapped in after the check, opening it
  // returns at once instead of waiting for a writer.
  Fd fd(::openat(at.dir.get(), at.leaf->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return errorFrom(errno);
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return errorFrom(errno);
  // The name is opened a second time because the O_PATH descriptor cannot be read. Device and
  // inode together identify a file, so a mismatch shows that the name was given to another one in
  // between.
  if (!S_ISREG(after.st_mode) || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    return FileError{FileError::Code::changed, "The file changed while it was being opened"};
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::unique_ptr<ReadableFile>(std::make_unique<LinuxReadableFile>(std::move(fd), after.st_size));
}

FileStatus ConfinedHomeFileSystem::createDirectories(std::string_view path) {
  auto located = locate(path, true);
  if (!located) return located.error();
  // A leaf with a descriptor is an existing non-folder. One without was removed again between
  // mkdirat and the reopen.
  if (located->leaf) return errorFrom(located->leafFd.valid() ? EEXIST : ENOENT);
  return Done{};
}

bool ConfinedHomeFileSystem::exists(std::string_view folderPath, std::string_view name) {
  // An unusable name counts as taken, so no caller picks it.
  if (!isPlainName(name)) return true;
  auto located = locate(folderPath);
  if (!located || located->leaf) return false;
  struct stat st {};
  // The link itself is examined, so a link with a missing target also counts as taken. An
  // unreachable folder, by contrast, gave false above.
  return ::fstatat(located->dir.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

FileResult<std::unique_ptr<TemporaryFile>> ConfinedHomeFileSystem::createTemporary(std::string_view folderPath,
                                                                                   std::string_view name) {
  if (!isPlainName(name)) return errorFrom(EINVAL);
  auto located = locate(folderPath);
  if (!located) return located.error();
  auto& at = located.value();
  if (!at.exists()) return errorFrom(ENOENT);
  if (at.leaf) return errorFrom(ENOTDIR);
  const std::string leaf(name);
  // Whatever sits at the name goes first (a link is removed, not followed);
  // O_EXCL then refuses anything that reappeared in between.
  ::unlinkat(at.dir.get(), leaf.c_str(), 0);
  // A folder at the name survives the unlink, so O_EXCL fails and the caller gets `exists`.
  Fd fd(::openat(at.dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return errorFrom(errno);
  // The folder descriptor moves into the file object, which needs it later for the rename or the
  // removal.
  return std::unique_ptr<TemporaryFile>(
      std::make_unique<LinuxTemporaryFile>(std::move(at.dir), pathOf(at.names), leaf, std::move(fd)));
}

}  // namespace corvane::platform::storage
