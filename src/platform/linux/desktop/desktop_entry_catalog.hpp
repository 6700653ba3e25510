#pragma once

// DesktopEntryCatalog: the desktop entries of the application folders
// ($XDG_DATA_HOME/applications, then each $XDG_DATA_DIRS/applications, which
// takes in the Flatpak and Snap export folders when they are listed there),
// read with GIO's GDesktopAppInfo. It lists the installed applications,
// finds the entry a running program's window belongs to, and starts the
// program of an entry (without a shell, arguments from the entry's Exec with
// its field codes removed).
//
// Thread-safe: the running list is matched on the main queue while the
// installed list is scanned on the application controller's queue; a lock
// guards the index. The folders are read from the environment at every scan.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform::desktop {

struct DesktopEntry {
  // The desktop-entry ID without ".desktop" ("org.gnome.TextEditor").
  std::string id;
  std::string path;
  // Name in the user's language.
  std::string name;
  std::string startupWMClass;
  // The file name of the program Exec starts ("gnome-text-editor").
  std::string executable;
  bool noDisplay = false;
};

// What a window tells about the program that made it.
struct WindowFacts {
  std::string applicationID;  // _GTK_APPLICATION_ID
  std::string instanceName;   // WM_CLASS
  std::string className;
  std::string executable;  // file name of the process's executable
};

class DesktopEntryCatalog {
 public:
  // `displayName`, when set, is the X display launched programs are given.
  explicit DesktopEntryCatalog(std::string displayName = {});

  // The application folders in precedence order (a user's entry hides a
  // system one with the same ID).
  static std::vector<std::string> applicationFolders();

  // Every application entry of every folder in folder order, entries that
  // are deleted (Hidden) or not applications left out. An ID present in two
  // folders appears twice.
  std::vector<DesktopEntry> scan() const;

  // The entry a window belongs to: its application ID, then StartupWMClass,
  // then its WM_CLASS names against entry IDs and names, then its
  // executable against the program of Exec.
  std::optional<DesktopEntry> match(const WindowFacts& facts);

  // The effective entry with this ID.
  std::optional<DesktopEntry> entryWithID(const std::string& id);

  // `path` with every link resolved, when it names an existing regular file
  // whose name ends in exactly ".desktop" inside one of the application
  // folders; nullopt otherwise.
  static std::optional<std::string> confinedEntryPath(const std::string& path);

  // Starts the program of the entry at `path` (confined as above) and
  // answers its process ID; nullopt when refused or when it cannot start.
  std::optional<std::int32_t> launch(const std::string& path);

 private:
  // The effective entries by ID (first folder wins), rebuilt when stale.
  void refreshIndex(bool force);

  const std::string displayName_;
  std::mutex mutex_;
  std::map<std::string, DesktopEntry> byID_;
  std::vector<std::string> order_;  // IDs in scan order, for stable matching
  std::chrono::steady_clock::time_point indexedAt_{};
  bool indexed_ = false;
};

}  // namespace corvane::platform::desktop
