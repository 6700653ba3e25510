/*
 * Asks the desktop's file manager to select a path and, failing that, opens a folder through the
 * process runner. reveal is the way in: it hands the path to showItems and goes on to xdgOpen_
 * only when that answers false. No connection is kept, so a later call starts afresh.
 */
#include "platform/linux/desktop/file_manager_revealer.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>

namespace corvane::platform::desktop {

namespace {

constexpr int kCallTimeoutMs = 5000;

// Only a bus that is already there: GLib would otherwise try to autolaunch
// one for an X session, which is not ours to start.
bool hasSessionBus() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && *runtime && ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
}

}  // namespace

FileManagerRevealer::FileManagerRevealer(std::shared_ptr<ProcessRunner> runner, std::string xdgOpen)
    : runner_(std::move(runner)), xdgOpen_(std::move(xdgOpen)) {}

bool FileManagerRevealer::showItems(const std::string& path) {
  if (!hasSessionBus()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    g_clear_error(&error);
    g_object_unref(bus);
    return false;
  }
  // "(ass)" is a list of URIs followed by a startup ID, left empty here. g_variant_new takes over
  // the builder's contents and the call takes the floating tuple, so neither is freed below.
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      &error);
  g_free(uri);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

void FileManagerRevealer::reveal(const std::string& path, bool isDirectory) {
  if (path.empty() || path.front() != '/') return;
  if (showItems(path)) return;
  if (!runner_ || ::access(xdgOpen_.c_str(), X_OK) != 0) return;
  std::string folder = path;
  // A file is replaced by its parent: "/home/a.txt" gives "/home". For "/a.txt" the slash is at 0
  // and the part before it would be empty, hence the explicit "/".
  if (!isDirectory) {
    const auto slash = path.find_last_of('/');
    folder = slash == 0 ? "/" : path.substr(0, slash);
  }
  runner_->launch({xdgOpen_, {folder}});
}

}  // namespace corvane::platform::desktop
