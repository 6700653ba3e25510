/*
 * Opens one directory, checks it, and then does all file work relative to that descriptor, so
 * later changes to the path cannot swap the directory underneath. If opening or checking fails,
 * the descriptor stays at -1 and reads, writes and removals all report failure. Reads are bounded
 * in size, and writes go to a fresh temporary name that is renamed into place. The path helpers
 * choose the per-user folder from the environment, with the password database as fallback for the
 * home directory.
 */
#include "platform/linux/storage/private_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/random.hpp"

namespace corvane::platform::storage {

namespace {

constexpr const char* kFolderName = "corvane-helper";
constexpr off_t kMaxFileBytes = 1 << 20;

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

// With the variable set to /data the result is /data/corvane-helper; with it unset, HOME=/home/u
// and fallback .config, it is /home/u/.config/corvane-helper.
std::string xdgDirectory(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return std::string(value) + "/" + kFolderName;
  return homeDirectory() + "/" + fallback + "/" + kFolderName;
}

// mkdir -p for the parents; the last component is handled by the caller.
void createParents(const std::string& path) {
  // The search starts at 1 to skip the root slash: /a/b/c creates /a and then /a/b. Results are
  // ignored because existing parents are normal and a real failure shows when the directory is
  // opened.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0700);
  }
}

}  // namespace

std::string helperDataDirectory() { return xdgDirectory("XDG_DATA_HOME", ".local/share"); }
std::string helperConfigDirectory() { return xdgDirectory("XDG_CONFIG_HOME", ".config"); }

PrivateDirectory::PrivateDirectory(std::string path) : path_(std::move(path)) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  createParents(path_);
  ::mkdir(path_.c_str(), 0700);
  const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  // Checks the opened descriptor rather than the path, so what is checked is what gets used.
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    ::close(fd);
    return;
  }
  if ((info.st_mode & 0777) != 0700) ::fchmod(fd, 0700);
  fd_ = fd;
}

PrivateDirectory::~PrivateDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

PrivateDirectory::ReadStatus PrivateDirectory::read(const std::string& name, std::string& contents) const {
  if (fd_ < 0) return ReadStatus::failed;
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test then rejects. A
  // link fails with ELOOP and so reads as failed, not missing.
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? ReadStatus::missing : ReadStatus::failed;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxFileBytes) {
    ::close(fd);
    return ReadStatus::failed;
  }
  contents.clear();
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ReadStatus::failed;
    }
    if (n == 0) break;
    contents.append(chunk, static_cast<std::size_t>(n));
    // The size is checked again while reading because the file can grow after fstat. Exactly
    // 1048576 bytes still pass.
    if (contents.size() > static_cast<std::size_t>(kMaxFileBytes)) {
      ::close(fd);
      return ReadStatus::failed;
    }
  }
  ::close(fd);
  return ReadStatus::ok;
}

bool PrivateDirectory::writeAtomically(const std::string& name, std::string_view contents) const {
  if (fd_ < 0) return false;
  std::uint8_t random[6];
  base::secureRandomBytes(random);
  std::string temporary = "." + name + ".";
  // Each random byte gives one hex digit from its low four bits, so six bytes make a name such as
  // .settings.json.3fa09c.tmp. O_EXCL makes the open fail if that name is already taken.
  for (auto b : random) temporary += "0123456789abcdef"[b & 15];
  temporary += ".tmp";
  const int fd = ::openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t written = 0;
  while (ok && written < contents.size()) {
    // A write may be short, so the loop resumes at the first unwritten byte.
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  // The data is synced before the rename, so a crash should not leave the final name pointing at
  // incomplete contents. close comes first in the next expression so that it runs even after an
  // earlier failure.
  ok = ok && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  // rename() replaces a link named `name` itself; it never writes through it.
  if (ok) ok = ::renameat(fd_, temporary.c_str(), fd_, name.c_str()) == 0;
  if (!ok) {
    ::unlinkat(fd_, temporary.c_str(), 0);
    return false;
  }
  ::fsync(fd_);
  return true;
}

bool PrivateDirectory::remove(const std::string& name) const {
  if (fd_ < 0) return false;
  // A file that is already gone counts as removed, so the call can be repeated.
  return ::unlinkat(fd_, name.c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace corvane::platform::storage
