/*
 * Finds installed applications from their desktop entries, matches windows to them and launches
 * them. applicationFolders sets the precedence, scan reads the folders in that order, and
 * refreshIndex keeps the first entry for each ID in byID_, with the scan order in order_. match
 * and entryWithID hold mutex_ while they search this index, and on a miss they ask for a fresh one
 * and search again. launch does not use the index: it takes a path, which confinedEntryPath must
 * first place inside one of the application folders.
 */
#include "platform/linux/desktop/desktop_entry_catalog.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>

namespace corvane::platform::desktop {

namespace {

// Entries below subfolders deeper than this are not looked at (desktop-entry
// IDs of nested folders are rare beyond one level).
constexpr int kMaxFolderDepth = 3;
// At most this many entries are read per folder, however many files it has.
constexpr std::size_t kMaxEntriesPerFolder = 20000;
// A window that matched no entry makes the index be read again, at most
// this often, so an application installed while the helper runs is found.
constexpr auto kIndexRefreshInterval = std::chrono::seconds(10);

constexpr std::string_view kSuffix = ".desktop";

// Gives back the one reference that a GObjectPtr owns.
template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

std::string lower(std::string text) {
  // The parameter is unsigned char because tolower is undefined for negative values, which bytes
  // above 127 can be in a plain char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Without a slash find_last_of returns npos, and adding 1 wraps to 0, so the whole string is
// returned.
std::string fileName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Absolute path with every symbolic link resolved; no value when the path is empty or does not
// exist.
std::optional<std::string> realPath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return std::nullopt;
  return std::string(resolved);
}

std::optional<DesktopEntry> readEntry(const std::string& path, std::string id) {
  GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(path.c_str()));
  // Not an application, unreadable, or its TryExec program is missing.
  if (!info || g_desktop_app_info_get_is_hidden(info.get())) return std::nullopt;
  DesktopEntry entry;
  entry.id = std::move(id);
  entry.path = path;
  if (const char* name = g_app_info_get_name(G_APP_INFO(info.get()))) entry.name = name;
  if (const char* wmClass = g_desktop_app_info_get_startup_wm_class(info.get())) entry.startupWMClass = wmClass;
  // Reduced to the last path component, so "/usr/bin/foo" is indexed as "foo" and match compares
  // it in that form.
  if (const char* executable = g_app_info_get_executable(G_APP_INFO(info.get()))) entry.executable = fileName(executable);
  entry.noDisplay = g_desktop_app_info_get_nodisplay(info.get());
  return entry;
}

// The entries of one folder, ordered by their path inside it.
std::vector<DesktopEntry> scanFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, full path
  std::error_code error;
  // A folder that does not exist sets the error, the loop is skipped and the result is empty.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Items directly in the folder have depth 0. With a limit of 3, "a/b/c/x.desktop" is still
    // found, but a folder "d" inside "c" is not entered.
    if (it.depth() >= kMaxFolderDepth) it.disable_recursion_pending();
    const auto& path = it->path();
    const std::string name = path.filename().string();
    // The length test drops a file named just ".desktop", which would get an empty ID.
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    std::error_code statError;
    if (!fs::is_regular_file(path, statError)) continue;  // follows a link to a file
    files.emplace_back(path.lexically_relative(folder).string(), path.string());
    if (files.size() >= kMaxEntriesPerFolder) break;
  }
  // Directory order is unspecified; sorting makes the result repeatable when several entries could
  // match the same window.
  std::sort(files.begin(), files.end());
  std::vector<DesktopEntry> entries;
  for (const auto& [relative, full] : files) {
    // "kde/foo.desktop" has the ID "kde-foo".
    std::string id = relative.substr(0, relative.size() - kSuffix.size());
    std::replace(id.begin(), id.end(), '/', '-');
    if (auto entry = readEntry(full, std::move(id))) entries.push_back(std::move(*entry));
  }
  return entries;
}

// Adds the applications folder of one data directory. Trailing slashes are removed first, so
// "/usr/share" and "/usr/share/" count as one folder, and a duplicate keeps its earlier, higher
// place.
void appendFolder(std::vector<std::string>& folders, const std::string& dataDir) {
  if (dataDir.empty() || dataDir.front() != '/') return;  // relative entries are ignored
  std::string folder = dataDir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  folder += "/applications";
  if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
}

}  // namespace

DesktopEntryCatalog::DesktopEntryCatalog(std::string displayName) : displayName_(std::move(displayName)) {}

// The user's data folder comes first, so its entries win over system ones with the same ID. A
// relative XDG_DATA_HOME is treated as unset and HOME is used.
std::vector<std::string> DesktopEntryCatalog::applicationFolders() {
  std::vector<std::string> folders;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome && dataHome[0] == '/') {
    appendFolder(folders, dataHome);
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    appendFolder(folders, std::string(home) + "/.local/share");
  }
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  std::string dirs = dataDirs && dataDirs[0] ? dataDirs : "/usr/local/share/:/usr/share/";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    // For "/a:/b" the first piece ends at 2 and the next starts at 3. No further colon is found,
    // so the end becomes the length 5, and start 6 ends the loop. Empty pieces are dropped by
    // appendFolder.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    appendFolder(folders, dirs.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

// Can return several entries with the same ID, one per folder; refreshIndex sorts that out.
std::vector<DesktopEntry> DesktopEntryCatalog::scan() const {
  std::vector<DesktopEntry> entries;
  for (const auto& folder : applicationFolders()) {
    auto found = scanFolder(folder);
    entries.insert(entries.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return entries;
}

// The caller must hold mutex_. Without force the index is built only once; with force it is
// rebuilt if it is at least ten seconds old, so a miss 4 seconds after a scan reads no files and
// one after 10 seconds does.
void DesktopEntryCatalog::refreshIndex(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (indexed_ && !(force && now - indexedAt_ >= kIndexRefreshInterval)) return;
  std::map<std::string, DesktopEntry> byID;
  std::vector<std::string> order;
  for (auto& entry : scan()) {
    if (byID.contains(entry.id)) continue;  // hidden by an earlier folder
    order.push_back(entry.id);
    byID.emplace(entry.id, std::move(entry));
  }
  byID_ = std::move(byID);
  // The map is sorted by ID, so the precedence of the folders has to be kept separately.
  order_ = std::move(order);
  indexedAt_ = now;
  indexed_ = true;
}

// Tries the strongest evidence first: the exact application ID, then StartupWMClass, the entry's
// ID, its name and last its executable. Each kind is tried on all entries before the next, so a
// weak match in an early folder does not beat a strong one in a later folder. The entry is
// returned as a copy, which stays valid when the index is replaced.
std::optional<DesktopEntry> DesktopEntryCatalog::match(const WindowFacts& facts) {
  std::lock_guard lock(mutex_);
  const auto find = [&]() -> std::optional<DesktopEntry> {
    if (!facts.applicationID.empty()) {
      if (auto it = byID_.find(facts.applicationID); it != byID_.end()) return it->second;
    }
    const std::string instance = lower(facts.instanceName);
    const std::string klass = lower(facts.className);
    const auto named = [&](const std::string& text) {
      const std::string l = lower(text);
      // An entry without a name must not match a window that lacks a class or instance name, hence
      // the test for empty text.
      return !l.empty() && (l == instance || l == klass);
    };
    // StartupWMClass is the entry's own claim on a class: it goes first.
    for (const auto& id : order_) {
      const auto& entry = byID_.at(id);
      // Compared with exact case, unlike the IDs and names below.
      if (!entry.startupWMClass.empty() && (entry.startupWMClass == facts.className ||
                                            entry.startupWMClass == facts.instanceName)) {
        return entry;
      }
    }
    for (const auto& id : order_) {
      if (named(id)) return byID_.at(id);
    }
    for (const auto& id : order_) {
      if (named(byID_.at(id).name)) return byID_.at(id);
    }
    // Entries without an executable hold an empty string, which a window with no known executable
    // would otherwise match.
    if (!facts.executable.empty()) {
      for (const auto& id : order_) {
        if (byID_.at(id).executable == facts.executable) return byID_.at(id);
      }
    }
    return std::nullopt;
  };
  refreshIndex(false);
  if (auto entry = find()) return entry;
  // Within the refresh interval this changes nothing, and the second search just misses again.
  refreshIndex(true);
  return find();
}

std::optional<DesktopEntry> DesktopEntryCatalog::entryWithID(const std::string& id) {
  std::lock_guard lock(mutex_);
  refreshIndex(false);
  if (auto it = byID_.find(id); it != byID_.end()) return it->second;
  refreshIndex(true);
  if (auto it = byID_.find(id); it != byID_.end()) return it->second;
  return std::nullopt;
}

// Returns the resolved path, not the one passed in, if it is a regular desktop file inside an
// application folder. Links are resolved on both sides, so a link inside a folder that points
// outside is refused, and a folder that is itself a link still works.
std::optional<std::string> DesktopEntryCatalog::confinedEntryPath(const std::string& path) {
  const auto resolved = realPath(path);
  if (!resolved) return std::nullopt;
  // Exactly ".desktop", in that case, after every link.
  const std::string name = fileName(*resolved);
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  struct stat status {};
  if (::stat(resolved->c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  for (const auto& folder : applicationFolders()) {
    const auto realFolder = realPath(folder);
    if (!realFolder) continue;
    // The closing slash keeps "/usr/share/applications-old/x.desktop" from passing as part of
    // "/usr/share/applications". The root already ends with one.
    const std::string prefix = *realFolder == "/" ? "/" : *realFolder + "/";
    if (resolved->starts_with(prefix)) return resolved;
  }
  return std::nullopt;
}

std::optional<std::int32_t> DesktopEntryCatalog::launch(const std::string& path) {
  const auto confined = confinedEntryPath(path);
  if (!confined) return std::nullopt;
  // Loads the resolved path that was checked, not the caller's spelling of it.
  GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(confined->c_str()));
  if (!info) return std::nullopt;

  GObjectPtr<GAppLaunchContext> context(g_app_launch_context_new());
  // Applies to the launched program's environment only; with an empty name it gets the DISPLAY of
  // this process.
  if (!displayName_.empty()) g_app_launch_context_setenv(context.get(), "DISPLAY", displayName_.c_str());
  // GLib spawns the program itself from the entry's Exec (parsed, never
  // handed to a shell); without G_SPAWN_DO_NOT_REAP_CHILD it goes through an
  // intermediate child, so the program is nobody's zombie, and the process
  // ID reported is the program's.
  std::int32_t processID = 0;
  GError* error = nullptr;
  // The callback writes the process ID into the local variable during this call, before it
  // returns.
  const gboolean started = g_desktop_app_info_launch_uris_as_manager(
      info.get(), nullptr, context.get(), G_SPAWN_SEARCH_PATH, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid pid, gpointer data) { *static_cast<std::int32_t*>(data) = pid; }, &processID, &error);
  if (error) g_error_free(error);
  // Without a reported process ID the launch counts as failed, even if GLib returned success.
  if (!started || processID <= 0) return std::nullopt;
  return processID;
}

}  // namespace corvane::platform::desktop
