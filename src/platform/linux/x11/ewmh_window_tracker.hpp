#pragma once

// EwmhWindowTracker: the top-level windows as the window manager publishes
// them (EWMH on the root window): the managed client windows with their
// process, class, type, state and frame, the stacking order, the active
// window; and the requests a pager makes: activate (un-minimise, raise,
// focus) and close. A watcher thread (XcbEventThread) reports changes of the
// client list and of the active window, one report per burst of events.
//
// Queries and requests are made on a connection of their own, under a lock,
// from whatever thread calls them (the main queue in the helper); the watcher
// has its own connection, so a query never waits behind the event loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.hpp"

namespace corvane::platform::x11 {

class XcbConnection;
class XcbEventThread;

struct ClientWindow {
  std::uint32_t id = 0;
  // _NET_WM_PID; 0 when the client did not say.
  std::int32_t processID = 0;
  // WM_CLASS: instance and class names.
  std::string instanceName;
  std::string className;
  // _GTK_APPLICATION_ID, set by GApplication-based programs.
  std::string applicationID;
  // _NET_WM_WINDOW_TYPE_NORMAL, or no type at all (which means normal).
  bool normalType = false;
  // Mapped and not minimised (_NET_WM_STATE_HIDDEN).
  bool onScreen = false;
  bool minimised = false;
  // The window with the manager's frame, in root coordinates.
  Rect frame;
};

class EwmhWindowTracker {
 public:
  // Connects twice to `displayName` (empty: $DISPLAY) and starts watching.
  // `onChange` runs on the watcher thread after a burst of client-list or
  // active-window changes. Null when the display cannot be opened.
  static std::unique_ptr<EwmhWindowTracker> open(const std::string& displayName, std::function<void()> onChange);
  ~EwmhWindowTracker();

  EwmhWindowTracker(const EwmhWindowTracker&) = delete;
  EwmhWindowTracker& operator=(const EwmhWindowTracker&) = delete;

  // _NET_CLIENT_LIST, in the order the windows were first managed.
  std::vector<ClientWindow> clientWindows();
  // _NET_CLIENT_LIST_STACKING, top first.
  std::vector<std::uint32_t> stackingTopFirst();
  // _NET_ACTIVE_WINDOW; nullopt when none.
  std::optional<std::uint32_t> activeWindow();

  // Shows every window of `windows` again (un-minimised) and asks the window
  // manager, as a pager would, to raise and focus the first.
  void activate(const std::vector<std::uint32_t>& windows);
  // Asks the window manager to close the window (_NET_CLOSE_WINDOW), as its
  // close button would: the client may ask the user first.
  void close(std::uint32_t window);

 private:
  struct Atoms;
  EwmhWindowTracker() = default;

  std::vector<std::uint32_t> windowList(std::uint32_t property);
  void sendToRoot(std::uint32_t window, std::uint32_t type, const std::uint32_t (&data)[5]);

  std::mutex mutex_;
  std::unique_ptr<XcbConnection> requests_;
  std::unique_ptr<Atoms> atoms_;
  std::unique_ptr<XcbConnection> watch_;
  std::unique_ptr<XcbEventThread> watcher_;
};

}  // namespace corvane::platform::x11
