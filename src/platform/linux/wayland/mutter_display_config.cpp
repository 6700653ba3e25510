/*
 * Reads Mutter's monitor layout, turns it into a list of logical monitors and caches it until a
 * change is signalled. changed() arrives on the bus thread, marks the cache stale and calls the
 * listeners; the next monitors() call then fetches the state again. mutex_ guards the cache, the
 * generation counter and the listeners, and is held neither during the bus call nor while
 * listeners run.
 */
#include "platform/linux/wayland/mutter_display_config.hpp"

#include <gio/gio.h>

#include <cmath>

#include "platform/linux/wayland/mutter_bus.hpp"

namespace corvane::platform::wayland {

namespace {

constexpr const char* kPath = "/org/gnome/Mutter/DisplayConfig";
constexpr std::uint32_t kLayoutLogical = 1;

struct Mode {
  int width = 0;
  int height = 0;
};

struct Monitor {
  std::string connector;
  std::string name;
  Mode current;
  bool hasCurrent = false;
};

bool lookupBool(GVariant* dict, const char* key) {
  gboolean value = FALSE;
  return g_variant_lookup(dict, key, "b", &value) && value;
}

}  // namespace

// Works in two passes: the first collects the physical monitors with their current modes, the
// second joins each logical monitor to one of them by connector name.
std::vector<LogicalMonitor> parseDisplayState(GVariant* state) {
  std::vector<LogicalMonitor> result;
  // Checking the whole signature once lets the code below fetch children by fixed index and type.
  // A null or different reply gives an empty list.
  if (!state || !g_variant_is_of_type(state, G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"))) {
    return result;
  }
  VariantPtr monitorsV(g_variant_get_child_value(state, 1));
  VariantPtr logicalV(g_variant_get_child_value(state, 2));
  VariantPtr propertiesV(g_variant_get_child_value(state, 3));
  // Stays 0 when the property is absent, and the bounds are then in pixels.
  guint32 layoutMode = 0;
  g_variant_lookup(propertiesV.get(), "layout-mode", "u", &layoutMode);

  std::vector<Monitor> monitors;
  const gsize monitorCount = g_variant_n_children(monitorsV.get());
  for (gsize i = 0; i < monitorCount; ++i) {
    VariantPtr m(g_variant_get_child_value(monitorsV.get(), i));
    VariantPtr spec(g_variant_get_child_value(m.get(), 0));
    VariantPtr modes(g_variant_get_child_value(m.get(), 1));
    VariantPtr props(g_variant_get_child_value(m.get(), 2));
    Monitor monitor;
    const gchar* connector = nullptr;
    g_variant_get_child(spec.get(), 0, "&s", &connector);
    monitor.connector = connector ? connector : "";
    const gchar* displayName = nullptr;
    if (g_variant_lookup(props.get(), "display-name", "&s", &displayName) && displayName) monitor.name = displayName;
    const gsize modeCount = g_variant_n_children(modes.get());
    for (gsize k = 0; k < modeCount; ++k) {
      VariantPtr mode(g_variant_get_child_value(modes.get(), k));
      gint32 width = 0, height = 0;
      g_variant_get_child(mode.get(), 1, "i", &width);
      g_variant_get_child(mode.get(), 2, "i", &height);
      VariantPtr modeProps(g_variant_get_child_value(mode.get(), 6));
      if (lookupBool(modeProps.get(), "is-current")) {
        monitor.current = {width, height};
        monitor.hasCurrent = true;
      }
    }
    monitors.push_back(std::move(monitor));
  }

  const gsize logicalCount = g_variant_n_children(logicalV.get());
  for (gsize i = 0; i < logicalCount; ++i) {
    VariantPtr lm(g_variant_get_child_value(logicalV.get(), i));
    gint32 x = 0, y = 0;
    gdouble scale = 1;
    guint32 transform = 0;
    gboolean primary = FALSE;
    g_variant_get_child(lm.get(), 0, "i", &x);
    g_variant_get_child(lm.get(), 1, "i", &y);
    g_variant_get_child(lm.get(), 2, "d", &scale);
    g_variant_get_child(lm.get(), 3, "u", &transform);
    g_variant_get_child(lm.get(), 4, "b", &primary);
    VariantPtr specs(g_variant_get_child_value(lm.get(), 5));
    // A logical monitor may list several connectors that show the same picture; the first one
    // stands for all of them.
    if (g_variant_n_children(specs.get()) == 0) continue;
    VariantPtr spec(g_variant_get_child_value(specs.get(), 0));
    const gchar* connector = nullptr;
    g_variant_get_child(spec.get(), 0, "&s", &connector);
    if (!connector) continue;
    const Monitor* monitor = nullptr;
    for (const auto& m : monitors)
      if (m.connector == connector) monitor = &m;
    // Without a current mode there is no pixel size to report, so the entry is left out.
    if (!monitor || !monitor->hasCurrent || monitor->current.width <= 0 || monitor->current.height <= 0) continue;
    // The negated comparison also catches NaN, and isfinite() catches infinity, which would shrink
    // the bounds to zero.
    if (!(scale > 0) || !std::isfinite(scale)) scale = 1;

    LogicalMonitor out;
    out.connector = connector;
    out.id = displayIdForConnector(out.connector);
    out.name = monitor->name.empty() ? out.connector : monitor->name;
    // Transforms 1, 3, 5 and 7 turn the monitor by 90 or 270 degrees.
    const bool turned = (transform & 1u) != 0;
    out.pixelWidth = turned ? monitor->current.height : monitor->current.width;
    out.pixelHeight = turned ? monitor->current.width : monitor->current.height;
    out.scale = scale;
    // In the logical layout mode, sizes are divided by the scale: a 3840x2160 mode with transform
    // 1 and scale 2 gives 2160x3840 pixels and bounds of 1080x1920. At scale 1.5, a width of 2560
    // becomes 1706.67 and is rounded to 1707.
    const double pointsPerPixel = layoutMode == kLayoutLogical ? 1.0 / scale : 1.0;
    out.bounds = Rect{double(x), double(y), std::round(out.pixelWidth * pointsPerPixel),
                      std::round(out.pixelHeight * pointsPerPixel)};
    out.primary = primary;
    result.push_back(std::move(out));
  }
  // Leaves exactly one primary in a non-empty list: the first one flagged, or else the first
  // entry. find() relies on this for id 0.
  bool seenPrimary = false;
  for (auto& m : result) {
    if (m.primary && seenPrimary) m.primary = false;
    seenPrimary = seenPrimary || m.primary;
  }
  if (!seenPrimary && !result.empty()) result.front().primary = true;
  return result;
}

std::shared_ptr<MutterDisplayConfig> MutterDisplayConfig::create(std::shared_ptr<MutterBus> bus, std::string* error) {
  if (!bus) return nullptr;
  if (!bus->hasOwner(kMutterDisplayConfigName)) {
    if (error) *error = "the session bus has no org.gnome.Mutter.DisplayConfig";
    return nullptr;
  }
  std::shared_ptr<MutterDisplayConfig> config(new MutterDisplayConfig(bus));
  // The handler holds a weak reference, so the subscription does not keep the object alive and a
  // late signal finds nothing to call.
  std::weak_ptr<MutterDisplayConfig> weak = config;
  config->subscription_ = bus->subscribe(kMutterDisplayConfigName, kMutterDisplayConfigName, "MonitorsChanged", kPath,
                                         [weak](const char*, const char*, GVariant*) {
                                           if (auto self = weak.lock()) self->changed();
                                         });
  return config;
}

MutterDisplayConfig::~MutterDisplayConfig() { bus_->unsubscribe(subscription_); }

void MutterDisplayConfig::changed() {
  // Listeners are copied and run without the mutex, so they may call monitors() or
  // removeListener() without deadlock. One removed in the meantime can still run once more.
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    stale_ = true;
    ++generation_;
    for (auto& [handle, listener] : listeners_) listeners.push_back(listener);
  }
  for (auto& listener : listeners) listener();
}

std::vector<LogicalMonitor> MutterDisplayConfig::monitors() {
  // Remembers which generation the request belongs to. If a signal raises it from 4 to 5 while the
  // call is under way, the comparison at the end keeps the cache stale and the next call asks
  // again.
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!stale_) return cached_;
    generation = generation_;
  }
  VariantPtr state = bus_->call(kMutterDisplayConfigName, kPath, kMutterDisplayConfigName, "GetCurrentState", nullptr);
  // A failed call returns an empty list but leaves the cache stale, so the next call tries again.
  if (!state) return {};
  auto list = parseDisplayState(state.get());
  std::lock_guard lock(mutex_);
  cached_ = list;
  stale_ = generation != generation_;
  return list;
}

// An id of 0 asks for the primary display. `out` may be null when only the existence matters, and
// it is left unchanged when nothing matches.
bool MutterDisplayConfig::find(std::uint32_t id, LogicalMonitor* out) {
  const auto list = monitors();
  for (const auto& m : list) {
    if ((id == 0 && m.primary) || (id != 0 && m.id == id)) {
      if (out) *out = m;
      return true;
    }
  }
  return false;
}

int MutterDisplayConfig::addListener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  const int handle = nextHandle_++;
  listeners_[handle] = std::move(listener);
  return handle;
}

void MutterDisplayConfig::removeListener(int handle) {
  std::lock_guard lock(mutex_);
  listeners_.erase(handle);
}

}  // namespace corvane::platform::wayland
