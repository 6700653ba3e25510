#pragma once

// Test support: private application folders. A temporary $XDG_DATA_HOME
// ("user") and one $XDG_DATA_DIRS folder ("system"), each with an
// applications/ and an icons/ folder, set in the environment for the life of
// the object and restored after it; nothing of the machine's own entries is
// seen. writeEntry() writes a desktop entry.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace corvane::testing {

class PrivateApplicationFolders {
 public:
  PrivateApplicationFolders() {
    char pattern[] = "/tmp/corvane-apps-XXXXXX";
    root_ = ::mkdtemp(pattern) ? pattern : "";
    std::filesystem::create_directories(user() + "/applications");
    std::filesystem::create_directories(system() + "/applications");
    std::filesystem::create_directories(user() + "/icons/hicolor/scalable/apps");
    saved_[0] = save("XDG_DATA_HOME");
    saved_[1] = save("XDG_DATA_DIRS");
    ::setenv("XDG_DATA_HOME", user().c_str(), 1);
    ::setenv("XDG_DATA_DIRS", system().c_str(), 1);
  }
  ~PrivateApplicationFolders() {
    restore("XDG_DATA_HOME", saved_[0]);
    restore("XDG_DATA_DIRS", saved_[1]);
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  PrivateApplicationFolders(const PrivateApplicationFolders&) = delete;
  PrivateApplicationFolders& operator=(const PrivateApplicationFolders&) = delete;

  const std::string& root() const { return root_; }
  std::string user() const { return root_ + "/user"; }
  std::string system() const { return root_ + "/system"; }
  std::string userApplications() const { return user() + "/applications"; }
  std::string systemApplications() const { return system() + "/applications"; }

  // Writes `folder`/`file` as an application entry; `extra` are more lines.
  std::string writeEntry(const std::string& folder, const std::string& file, const std::string& name,
                         const std::string& exec, const std::string& extra = {}) const {
    const std::string path = folder + "/" + file;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec << "\n" << extra;
    return path;
  }

  // A square SVG icon in the user's hicolor theme, named `name`. The theme's
  // description comes along, since the system's is not in these folders.
  void writeThemeIcon(const std::string& name) const {
    std::ofstream(user() + "/icons/hicolor/index.theme")
        << "[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n\n"
        << "[scalable/apps]\nSize=48\nMinSize=1\nMaxSize=512\nType=Scalable\n";
    std::ofstream(user() + "/icons/hicolor/scalable/apps/" + name + ".svg")
        << R"(<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48">)"
        << R"(<circle cx="24" cy="24" r="20" fill="#3366cc"/></svg>)";
  }

 private:
  static std::optional<std::string> save(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::string root_;
  std::optional<std::string> saved_[2];
};

}  // namespace corvane::testing
