#pragma once

// The real LoginItem: an XDG autostart entry, corvane-helper.desktop in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart), which the XDG
// desktops (GNOME, KDE, Xfce and others) start at login. Enabled means the
// file is there and neither hidden nor switched off by the desktop's own
// settings. Main queue.

#include <string>

#include "platform/login_item.hpp"

namespace corvane::platform::desktop {

class XdgAutostartLoginItem final : public LoginItem {
 public:
  // `entryPath`: the autostart file; `executable`: what it starts.
  XdgAutostartLoginItem(std::string entryPath, std::string executable);
  // The user's autostart folder and this program's own executable.
  XdgAutostartLoginItem();

  bool isEnabled() override;
  bool setEnabled(bool enabled) override;

  const std::string& entryPath() const { return entryPath_; }

 private:
  std::string entryPath_;
  std::string executable_;
};

// The Exec value that runs `executable` with no arguments, quoted and escaped
// as desktop entries require; empty when it cannot be written (a control
// character in the path).
std::string desktopEntryExec(const std::string& executable);

}  // namespace corvane::platform::desktop
