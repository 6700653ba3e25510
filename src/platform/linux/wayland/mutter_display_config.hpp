#pragma once

// GNOME's display configuration (org.gnome.Mutter.DisplayConfig) as the
// helper sees it: the logical monitors with their place in the global space,
// their scale and their native pixel size, which one is primary, and a report
// after every MonitorsChanged.
//
// Points are the compositor's layout units: logical pixels when the session
// lays monitors out logically (fractional scaling), physical pixels when it
// lays them out physically. A monitor's pixel size is its current mode's, so
// points times (pixels / points) is the pixel position in a frame of it.
//
// Callable from any thread; the list is cached and read again after a change.
// Listeners run on the bus thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/geometry.hpp"

typedef struct _GVariant GVariant;

namespace corvane::platform::wayland {

class MutterBus;

struct LogicalMonitor {
  std::uint32_t id = 0;       // displayIdForConnector(connector)
  std::string connector;      // the first monitor of the logical monitor ("Meta-0")
  std::string name;           // what people call it ("Built-in display", a vendor)
  Rect bounds;                // points, global space
  int pixelWidth = 0;         // current mode, after rotation
  int pixelHeight = 0;
  double scale = 1;
  bool primary = false;
  friend bool operator==(const LogicalMonitor&, const LogicalMonitor&) = default;
};

// The logical monitors of a GetCurrentState reply, in the compositor's order,
// exactly one marked primary when any exist. Malformed parts are skipped.
std::vector<LogicalMonitor> parseDisplayState(GVariant* state);

class MutterDisplayConfig : public std::enable_shared_from_this<MutterDisplayConfig> {
 public:
  // Null when the bus has no display configuration service.
  static std::shared_ptr<MutterDisplayConfig> create(std::shared_ptr<MutterBus> bus, std::string* error = nullptr);
  ~MutterDisplayConfig();

  // The current logical monitors (empty when they cannot be read).
  std::vector<LogicalMonitor> monitors();
  // The monitor with `id`, or the primary one when id is 0; false when none.
  bool find(std::uint32_t id, LogicalMonitor* out);

  // Runs `listener` on the bus thread after every change; returns a handle
  // for removeListener.
  int addListener(std::function<void()> listener);
  void removeListener(int handle);

 private:
  explicit MutterDisplayConfig(std::shared_ptr<MutterBus> bus) : bus_(std::move(bus)) {}
  void changed();

  std::shared_ptr<MutterBus> bus_;
  unsigned subscription_ = 0;
  std::mutex mutex_;
  bool stale_ = true;
  std::uint64_t generation_ = 0;  // counts changes, so a read that raced one stays stale
  std::vector<LogicalMonitor> cached_;
  std::map<int, std::function<void()>> listeners_;
  int nextHandle_ = 1;
};

}  // namespace corvane::platform::wayland
