/*
 * Keeps a tray indicator and its menu alive on a dedicated thread that runs the default GLib main
 * loop. create() checks for a display and a tray, writes the icon files, then waits until the
 * thread has built the menu or failed to start GTK. After that, update() stores the newest state
 * under the mutex and schedules apply(), which copies it into the widgets. Menu clicks go the
 * other way, through post() to the main queue. The destructor stops the loop, joins the thread and
 * then deletes the icon folder.
 */
#include "platform/linux/desktop/tray_icon.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace corvane::platform::desktop {

namespace fs = std::filesystem;

namespace {

// These names tie two places together: writeIcons() uses them as file names and the indicator
// looks icons up by them in iconDir, so both must change together.
constexpr const char* kIconIdle = "corvane-helper-phone";
constexpr const char* kIconConnected = "corvane-helper-phone-connected";

// The two symbols, drawn for the tray: a phone, and a phone with radio waves.
constexpr const char* kIdleSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#bebebe" stroke-width="1.8" )"
    R"(stroke-linecap="round" stroke-linejoin="round"><rect x="7" y="2" width="10" height="20" rx="2"/>)"
    R"(<path d="M11 18h2"/></svg>)";
constexpr const char* kConnectedSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#bebebe" stroke-width="1.8" )"
    R"(stroke-linecap="round" stroke-linejoin="round"><rect x="8" y="3" width="8" height="18" rx="2"/>)"
    R"(<path d="M11 17h2M4.5 8.5a5 5 0 0 0 0 7M19.5 8.5a5 5 0 0 1 0 7M2 6a9 9 0 0 0 0 12M22 6a9 9 0 0 1 0 12"/></svg>)";

// A private folder for the icon files, which the tray host reads by name.
std::string writeIcons() {
  std::string base;
  if (const char* runtime = ::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    base = runtime;
  } else {
    base = fs::temp_directory_path().string();
  }
  std::string pattern = base + "/corvane-helper-icons-XXXXXX";
  // mkdtemp replaces the X's in place and creates the folder with access for its owner only, so
  // pattern holds the real path afterwards. An empty result makes create() give up.
  if (!::mkdtemp(pattern.data())) return {};
  std::ofstream(pattern + "/" + kIconIdle + ".svg") << kIdleSvg;
  std::ofstream(pattern + "/" + kIconConnected + ".svg") << kConnectedSvg;
  return pattern;
}

}  // namespace

bool sessionHasTray() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  // Asks the bus itself whether the watcher's name is owned, waiting at most 2000 ms. An error or
  // timeout leaves reply null and counts as no tray.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &error);
  bool has = false;
  if (reply) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    has = owned != FALSE;
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  g_object_unref(bus);
  return has;
}

struct TrayIcon::Impl {
  base::QueuePtr mainQueue;
  Callbacks callbacks;
  std::string iconDir;
  std::thread thread;
  GMainContext* context = nullptr;  // GTK's (the default one), owned by GTK
  GMainLoop* loop = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* statusItem = nullptr;

  // Guards the three fields below, the state handed from update() to apply().
  std::mutex mutex;
  bool connected = false;
  std::string statusLine;
  bool updatePending = false;

  void post(const std::function<void()>& callback) {
    if (!callback) return;
    mainQueue->async(callback);
  }

  // GTK thread.
  void build() {
    indicator = app_indicator_new_with_path("corvane-helper", kIconIdle, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                            iconDir.c_str());
    app_indicator_set_title(indicator, "Corvane Helper");
    GtkWidget* menu = gtk_menu_new();
    statusItem = gtk_menu_item_new_with_label("Waiting");
    gtk_widget_set_sensitive(statusItem, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), statusItem);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    addItem(menu, "Open Corvane Helper…", &Callbacks::onOpenWindow);
    addItem(menu, "Generate new code", &Callbacks::onGenerateNewCode);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    addItem(menu, "Quit", &Callbacks::onQuit);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    apply();
  }

  // Takes a pointer to a Callbacks member rather than the function itself, so the items share one
  // handler and the callback is looked up at click time.
  void addItem(GtkWidget* menu, const char* label, std::function<void()> Callbacks::*which) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    struct Target {
      Impl* impl;
      std::function<void()> Callbacks::*which;
    };
    // Owned by the signal connection: GLib calls the destroy function below when the handler is
    // disconnected, as when the item is destroyed.
    auto* target = new Target{this, which};
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* t = static_cast<Target*>(data);
          t->impl->post(t->impl->callbacks.*(t->which));
        }),
        target, +[](gpointer data, GClosure*) { delete static_cast<Target*>(data); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }

  // GTK thread: shows the newest state.
  void apply() {
    bool isConnected;
    std::string line;
    {
      std::lock_guard lock(mutex);
      // Cleared under the same lock that copies the state, so an update() arriving after the copy
      // schedules another apply() and is not lost.
      updatePending = false;
      isConnected = connected;
      line = statusLine;
    }
    if (!indicator) return;
    app_indicator_set_icon_full(indicator, isConnected ? kIconConnected : kIconIdle,
                                isConnected ? "Phone connected" : "No phone connected");
    // An empty line keeps the previous label, which is "Waiting" until the first non-empty status.
    if (!line.empty()) gtk_menu_item_set_label(GTK_MENU_ITEM(statusItem), line.c_str());
  }
};

std::unique_ptr<TrayIcon> TrayIcon::create(base::QueuePtr mainQueue, Callbacks callbacks) {
  const char* display = ::getenv("DISPLAY");
  const char* wayland = ::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) return nullptr;
  if (!sessionHasTray()) return nullptr;
  auto impl = std::make_shared<Impl>();
  impl->mainQueue = std::move(mainQueue);
  impl->callbacks = std::move(callbacks);
  impl->iconDir = writeIcons();
  if (impl->iconDir.empty()) return nullptr;

  std::promise<bool> started;
  // Impl is borrowed as a raw pointer; the failure path and the destructor both join the thread
  // before Impl can go away.
  impl->thread = std::thread([raw = impl.get(), &started] {
    if (!gtk_init_check(nullptr, nullptr)) {
      started.set_value(false);
      return;
    }
    raw->context = g_main_context_default();
    raw->loop = g_main_loop_new(raw->context, FALSE);
    raw->build();
    // By now context, loop and widgets are set, so update() and the destructor, reachable only
    // after create() returns, do not find them unset.
    started.set_value(true);
    g_main_loop_run(raw->loop);
    if (raw->indicator) g_object_unref(raw->indicator);
    raw->indicator = nullptr;
    g_main_loop_unref(raw->loop);
  });
  if (!started.get_future().get()) {
    impl->thread.join();
    std::error_code ignored;
    fs::remove_all(impl->iconDir, ignored);
    return nullptr;
  }
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

TrayIcon::TrayIcon(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TrayIcon::~TrayIcon() {
  g_main_context_invoke(
      impl_->context, +[](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<Impl*>(data)->loop);
        return G_SOURCE_REMOVE;
      },
      impl_.get());
  impl_->thread.join();
  std::error_code ignored;
  fs::remove_all(impl_->iconDir, ignored);
}

void TrayIcon::update(bool connected, const std::string& statusLine) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->connected = connected;
    impl_->statusLine = statusLine;
    // One apply() is enough for several updates: if three arrive before it runs, the first
    // schedules it and it shows the third's values.
    if (impl_->updatePending) return;
    impl_->updatePending = true;
  }
  g_main_context_invoke(
      impl_->context, +[](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->apply();
        return G_SOURCE_REMOVE;
      },
      impl_.get());
}

}  // namespace corvane::platform::desktop
