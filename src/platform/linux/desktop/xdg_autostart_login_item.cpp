/*
 * Turns start-at-login on and off by creating or deleting one desktop entry in the user's
 * autostart folder; the file is the whole state, and isEnabled() reads it afresh on each call. The
 * default constructor derives the entry path from the environment and the program's own path from
 * /proc. An empty entry path makes both methods return false.
 */
#include "platform/linux/desktop/xdg_autostart_login_item.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace corvane::platform::desktop {

namespace fs = std::filesystem;

namespace {

std::string autostartPath() {
  std::string base;
  if (const char* config = ::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    base = config;
  } else if (const char* home = ::getenv("HOME"); home && home[0] == '/') {
    base = std::string(home) + "/.config";
  } else {
    return {};
  }
  return base + "/autostart/corvane-helper.desktop";
}

std::string ownExecutable() {
  std::error_code ec;
  const fs::path path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

}  // namespace

std::string desktopEntryExec(const std::string& executable) {
  // Inside the double quotes of an Exec argument, '"', '`', '$' and '\' take
  // a backslash; the value as a whole is a desktop-entry string, where a
  // backslash is written twice; '%' starts a field code unless doubled.
  std::string quoted = "\"";
  for (char c : executable) {
    // Unsigned, so UTF-8 bytes from 0x80 up are not taken for negative values and rejected as
    // control characters.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return {};
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      // Four backslashes come out for one: quoting makes two, and the string level doubles them.
      // By the same two levels a$b becomes a\\$b in the file.
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

XdgAutostartLoginItem::XdgAutostartLoginItem(std::string entryPath, std::string executable)
    : entryPath_(std::move(entryPath)), executable_(std::move(executable)) {}

XdgAutostartLoginItem::XdgAutostartLoginItem() : XdgAutostartLoginItem(autostartPath(), ownExecutable()) {}

bool XdgAutostartLoginItem::isEnabled() {
  if (entryPath_.empty()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(entryPath_, ec)) return false;
  std::ifstream in(entryPath_);
  std::string line;
  std::size_t lines = 0;
  while (std::getline(in, line) && ++lines < 1000) {
    // An entry can be switched off without being deleted, so its presence alone is not enough;
    // only exact lines count, within the first 999.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

bool XdgAutostartLoginItem::setEnabled(bool enabled) {
  if (entryPath_.empty()) return false;
  std::error_code ec;
  if (!enabled) {
    // Removing a file that does not exist sets no error, so disabling twice succeeds.
    fs::remove(entryPath_, ec);
    return !ec;
  }
  const std::string exec = desktopEntryExec(executable_);
  // An empty executable still yields a pair of quotes, so it needs its own test.
  if (exec.empty() || executable_.empty()) return false;
  const fs::path path(entryPath_);
  fs::create_directories(path.parent_path(), ec);
  if (ec) return false;
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Corvane Helper\n"
        << "Comment=Lets a paired phone control this computer\n"
        << "Exec=" << exec << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
  // Written beside the entry and renamed over it, so a desktop reading the
  // folder at login never sees half a file.
  const std::string temporary = entryPath_ + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << entry.str();
    // Flushed first so that a failed write, such as on a full disk, shows in the stream state
    // before the rename.
    out.flush();
    if (!out) {
      fs::remove(temporary, ec);
      return false;
    }
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return false;
  }
  return true;
}

}  // namespace corvane::platform::desktop
