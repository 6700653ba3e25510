#pragma once

// TrayIcon: the helper's icon in the desktop's tray, as a StatusNotifierItem
// (libayatana-appindicator; GNOME with the AppIndicator extension, KDE, Xfce
// and others show it). Two states: a phone connected or not. Its menu shows
// the status line and offers "Open Corvane Helper…", "Generate new code" and
// "Quit".
//
// GTK runs on a thread of its own, started only when the session has a tray
// (a StatusNotifierWatcher on the session bus) and a display; without one,
// create() returns null and the helper runs on without an icon. update() may
// be called from any thread; the menu's callbacks arrive on the main queue.

#include <functional>
#include <memory>
#include <string>

#include "base/queue.hpp"

namespace corvane::platform::desktop {

class TrayIcon {
 public:
  struct Callbacks {
    std::function<void()> onOpenWindow;
    std::function<void()> onGenerateNewCode;
    std::function<void()> onQuit;
  };

  // Null when the desktop offers no tray.
  static std::unique_ptr<TrayIcon> create(base::QueuePtr mainQueue, Callbacks callbacks);
  ~TrayIcon();

  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  void update(bool connected, const std::string& statusLine);

  struct Impl;

 private:
  explicit TrayIcon(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Whether the session bus has a StatusNotifierWatcher (a tray to show in).
bool sessionHasTray();

}  // namespace corvane::platform::desktop
