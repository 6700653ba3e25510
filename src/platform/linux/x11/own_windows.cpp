#include "platform/linux/x11/own_windows.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace corvane::platform::x11 {
namespace {

// Windows beneath a removed overlay repaint the uncovered pixels themselves;
// they get this long before the read.
constexpr auto kRepaintGrace = std::chrono::milliseconds(40);

std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<OwnWindow*>& registry() {
  static std::vector<OwnWindow*> windows;
  return windows;
}

}  // namespace

void OwnWindows::add(OwnWindow* window) {
  std::lock_guard lock(registryMutex());
  registry().push_back(window);
}

void OwnWindows::remove(OwnWindow* window) {
  std::lock_guard lock(registryMutex());
  std::erase(registry(), window);
}

void OwnWindows::whileHidden(const std::function<void()>& read) {
  // Held across the read: a window is not destroyed while it is hidden here,
  // and two snapshots do not restore each other's windows early.
  std::lock_guard lock(registryMutex());
  bool anyHidden = false;
  for (OwnWindow* window : registry()) anyHidden = window->hideForSnapshot() || anyHidden;
  if (anyHidden) std::this_thread::sleep_for(kRepaintGrace);
  read();
  for (OwnWindow* window : registry()) window->showAfterSnapshot();
}

}  // namespace corvane::platform::x11
