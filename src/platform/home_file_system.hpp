#pragma once

// HomeFileSystem: the user's home folder as the phone may see it, and nothing
// outside it. Every operation takes an absolute path, follows symbolic links
// only while they stay inside home, and refuses anything that would reach a
// byte outside it, whatever another program changes meanwhile (a folder
// swapped for a link, a link planted at a name about to be created). Only
// regular files are opened for reading; FIFOs, devices and sockets never are.
//
// Blocking calls, made from the file-transfer queue. Real implementation:
// platform/linux/storage (descriptor-relative walks from an open descriptor
// of home); fake: an in-memory tree (platform/fake).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/date.hpp"

namespace corvane::platform {

struct FileError {
  enum class Code {
    notFound,
    outsideHome,   // the path, or a link on the way, leads out of home
    notDirectory,
    notRegular,    // a directory, FIFO, device or socket where a file was needed
    exists,        // the name is taken (creating or committing)
    noSpace,
    denied,
    changed,       // the file changed under a running read
    other,
  };
  Code code = Code::other;
  // Human-readable reason, as the system words it ("No space left on device").
  std::string description;
  friend bool operator==(const FileError&, const FileError&) = default;
};

// A value or the error that prevented it.
template <class T>
class FileResult {
 public:
  FileResult(T value) : state_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  FileResult(FileError error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T* operator->() { return &value(); }
  const FileError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, FileError> state_;
};

struct Done {};
using FileStatus = FileResult<Done>;

enum class FileKind : std::uint8_t { directory, regular, other };

struct FileInfo {
  FileKind kind = FileKind::other;
  std::int64_t size = 0;  // bytes of a regular file, 0 otherwise
  std::optional<base::Date> modifiedAt;
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// A path inside home with its links resolved.
struct ResolvedPath {
  std::string path;               // absolute, no ".", "..", links or double slashes
  std::optional<FileInfo> info;   // nullopt when nothing exists there
};

struct DirectoryEntry {
  std::string name;  // as stored in the folder
  // Where the entry leads once its links are resolved; nullopt when that is
  // outside home (or the links loop).
  std::optional<std::string> resolvedPath;
  // Of what the entry leads to; nullopt when that cannot be read (a dangling
  // link).
  std::optional<FileInfo> info;
};

struct DirectoryListing {
  std::string path;  // the resolved folder
  std::vector<DirectoryEntry> entries;
};

// An open regular file. The size is the one it had when it was opened.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  virtual std::int64_t size() const = 0;
  // Reads up to out.size() bytes at `offset`; 0 at the end of the file.
  virtual FileResult<std::size_t> readAt(std::int64_t offset, std::span<std::uint8_t> out) = 0;
};

// A new file being written in its destination folder under a temporary
// name. Discarded (removed) when destroyed without a successful commit.
class TemporaryFile {
 public:
  virtual ~TemporaryFile() = default;
  virtual const std::string& path() const = 0;
  // Appends all of `data`.
  virtual FileStatus write(std::span<const std::uint8_t> data) = 0;
  // Gives the file `name` in its folder, never replacing what exists there
  // (Code::exists then, and the temporary file stays). The final path.
  virtual FileResult<std::string> commit(std::string_view name) = 0;
  // Removes the temporary file; errors are ignored.
  virtual void discard() = 0;
};

enum class StandardFolder : std::uint8_t { downloads, desktop, documents };

class HomeFileSystem {
 public:
  virtual ~HomeFileSystem() = default;

  // Home, absolute and with its links resolved; fixed for the object's life.
  virtual const std::string& homePath() const = 0;

  // Where the user keeps this kind of folder (it may not exist, and it may
  // lie outside home); nullopt when the system names none.
  virtual std::optional<std::string> standardFolderPath(StandardFolder folder) const = 0;

  // Resolves an absolute path: "." and ".." lexically first, then every link
  // while it stays inside home. Code::outsideHome for anything else.
  virtual FileResult<ResolvedPath> resolve(std::string_view path) = 0;

  // The folder's entries, hidden ones included, in no particular order.
  virtual FileResult<DirectoryListing> list(std::string_view folderPath) = 0;

  // Opens a regular file for reading.
  virtual FileResult<std::unique_ptr<ReadableFile>> openForReading(std::string_view path) = 0;

  // Creates the folder and any missing parents inside home.
  virtual FileStatus createDirectories(std::string_view path) = 0;

  // Whether anything (a dangling link included) has this name in the folder.
  virtual bool exists(std::string_view folderPath, std::string_view name) = 0;

  // A new empty file named `name` in the folder, created exclusively: a file
  // already at that name is removed first, a link there is removed and never
  // followed, and anything that reappears meanwhile makes this fail.
  virtual FileResult<std::unique_ptr<TemporaryFile>> createTemporary(std::string_view folderPath,
                                                                     std::string_view name) = 0;
};

}  // namespace corvane::platform
