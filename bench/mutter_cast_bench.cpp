// Holds a screen cast of the main monitor open on the session's GNOME
// compositor for the Wayland streaming benchmark's peer pipeline
// (gst-launch-1.0 pipewiresrc path=NODE ...): prints the PipeWire node id on
// stdout, then keeps the cast until stdin closes. The cast records the
// pointer embedded, as the helper's streams do.
//
// Usage: mutter_cast_bench   (in the session: DBUS_SESSION_BUS_ADDRESS,
// XDG_RUNTIME_DIR)

#include <gio/gio.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/linux/wayland/mutter_bus.hpp"
#include "platform/linux/wayland/mutter_display_config.hpp"

using namespace corvane::platform::wayland;

int main() {
  std::string error;
  auto bus = MutterBus::connect(&error);
  auto displays = bus ? MutterDisplayConfig::create(bus, &error) : nullptr;
  LogicalMonitor main;
  if (!displays || !displays->find(0, &main)) {
    std::fprintf(stderr, "mutter_cast_bench: no GNOME session: %s\n", error.c_str());
    return 1;
  }
  auto reply = bus->call(kMutterScreenCastName, "/org/gnome/Mutter/ScreenCast", kMutterScreenCastName,
                         "CreateSession", g_variant_new("(a{sv})", nullptr), &error);
  if (!reply) return std::fprintf(stderr, "mutter_cast_bench: %s\n", error.c_str()), 1;
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  const std::string session = path;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "cursor-mode", g_variant_new_uint32(1));
  reply = bus->call(kMutterScreenCastName, session.c_str(), "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                    g_variant_new("(sa{sv})", main.connector.c_str(), &options), &error);
  if (!reply) return std::fprintf(stderr, "mutter_cast_bench: %s\n", error.c_str()), 1;
  g_variant_get(reply.get(), "(&o)", &path);
  std::mutex mutex;
  std::condition_variable added;
  std::uint32_t node = 0;
  bus->subscribe(kMutterScreenCastName, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", path,
                 [&](const char*, const char*, GVariant* parameters) {
                   std::lock_guard lock(mutex);
                   g_variant_get(parameters, "(u)", &node);
                   added.notify_all();
                 });
  reply = bus->call(kMutterScreenCastName, session.c_str(), "org.gnome.Mutter.ScreenCast.Session", "Start", nullptr,
                    &error);
  if (!reply) return std::fprintf(stderr, "mutter_cast_bench: %s\n", error.c_str()), 1;
  {
    std::unique_lock lock(mutex);
    added.wait(lock, [&] { return node != 0; });
  }
  std::printf("%u\n", node);
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}
