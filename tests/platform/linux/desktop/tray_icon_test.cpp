// The tray icon as a tray host sees it: on a private session bus with a
// stand-in StatusNotifierWatcher and a private X server, the helper's item
// registers, shows the idle icon, switches to the connected icon and status
// line on update(), offers the menu's entries, and a click on "Quit" reaches
// the main queue. Without a watcher there is no icon and nothing fails.

#include "platform/linux/desktop/tray_icon.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/manual_runtime.hpp"
#include "integration/child_process.hpp"
#include "support/x_test_display.hpp"

namespace corvane::platform::desktop {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ChildProcess;

// Runs the tray icon against a fake tray host and reads back over D-Bus what the icon publishes.
// FakeWatcher serves this interface from its own thread and records who registered; the test takes
// that bus name and path and queries the item as a client would, through call(), itemProperty()
// and menuEntries(). ScopedEnv points the process at the private bus and display, so it has to be
// in place before the icon is created. The icon works asynchronously, so its state is polled with
// eventually(), and a click counts once the test drains the runtime's queue.
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// A tray host's watcher, on a thread and main context of its own; it
// remembers who registered an item.
class FakeWatcher {
 public:
  // Blocks until the thread has asked for the bus name or failed to connect, so ok() is final when
  // the constructor returns. The promise also orders the thread's writes to context_, loop_ and
  // connection_ before later reads from the constructing thread.
  explicit FakeWatcher(const std::string& address) {
    std::promise<bool> ready;
    thread_ = std::thread([this, address, &ready] {
      context_ = g_main_context_new();
      // GDBus delivers method calls to the context that is the thread default when the object is
      // registered, so this push has to come before the registration below.
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      GError* error = nullptr;
      // With the message-bus flag the connection says hello to the daemon and gets a unique name;
      // without it the daemon would not route messages for it.
      connection_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (!connection_) {
        g_clear_error(&error);
        ready.set_value(false);
        return;
      }
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      // GDBus keeps a pointer to this table for as long as the object is registered, which is why
      // it is static and not a local.
      static const GDBusInterfaceVTable vtable = {&FakeWatcher::onCall, &FakeWatcher::onProperty, nullptr, {}};
      // The object is exported before the name is requested, so a client that sees the name appear
      // finds the object already there.
      g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      // The registration holds its own reference to the interface description, so the parsed node
      // can go now.
      g_dbus_node_info_unref(node);
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
      ready.set_value(reply != nullptr);
      // Calls to onCall() and onProperty() are dispatched from here until the destructor quits the
      // loop.
      g_main_loop_run(loop_);
      g_object_unref(connection_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    ok_ = ready.get_future().get();
  }
  ~FakeWatcher() {
    if (loop_) {
      g_main_context_invoke(
          context_, +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    // The callbacks use `this`, so the thread has to end before any member is destroyed.
    thread_.join();
  }

  bool ok() const { return ok_; }
  // The bus name and object path of the registered item, once there is one.
  std::pair<std::string, std::string> item() {
    std::lock_guard lock(mutex_);
    return {sender_, path_};
  }

 private:
  // Runs on the watcher's thread while the test reads item() on its own, hence the lock around
  // both fields.
  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      std::lock_guard lock(self->mutex_);
      self->sender_ = sender;
      // The argument may be an object path or a bus name. "/a/b" is taken as the path itself;
      // "org.x.y" gives the default "/StatusNotifierItem". The bus name is the sender in both
      // cases.
      self->path_ = (service && service[0] == '/') ? service : "/StatusNotifierItem";
    }
    // Both methods get an empty reply; a call left unanswered would keep its caller waiting until
    // the timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                              GError**, gpointer) {
    const std::string property = name;
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    // The remaining property, the list of registered items, reads as an empty string array.
    return g_variant_new_strv(nullptr, 0);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  bool ok_ = false;
  // Guards sender_ and path_, which onCall() writes together so that item() returns a matching
  // pair.
  std::mutex mutex_;
  std::string sender_;
  std::string path_;
};

// Sets an environment variable for a scope and puts the previous state back afterwards. The name
// is kept as a pointer, so it must outlive the object; the test passes literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable was not set before, which is different from set to an empty string:
  // the destructor then unsets it.
  std::optional<std::string> old_;
};

// Polls `check` while the tray's thread catches up; the answer comes within
// a few main-loop turns, the limit only guards against a hang.
bool eventually(const std::function<bool()>& check) {
  // 300 rounds of 50 ms make 15 s of sleeping at most; time spent inside `check` comes on top.
  for (int i = 0; i < 300; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Takes over floating `parameters`, so callers pass a fresh g_variant_new() without releasing it.
// The reply belongs to the caller and is null when the call fails or takes longer than 5 s.
GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
               const char* method, GVariant* parameters) {
  return g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, parameters, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// Reads one property of the item as text. A failed call and a value that is neither string nor
// object path both give "", so a polling caller simply tries again.
std::string itemProperty(GDBusConnection* bus, const std::pair<std::string, std::string>& item, const char* name) {
  GVariant* reply = call(bus, item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!reply) return {};
  GVariant* value = nullptr;
  // Properties.Get wraps its answer in a variant; "v" unwraps it and hands over a reference that
  // is released below.
  g_variant_get(reply, "(v)", &value);
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(value, nullptr)
                         : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

// The menu's entries as (id, label), depth first.
std::vector<std::pair<int, std::string>> menuEntries(GDBusConnection* bus, const std::string& name,
                                                     const std::string& menuPath) {
  std::vector<std::pair<int, std::string>> entries;
  // Asks for everything below the root item 0: depth -1 means all levels, and an empty name list
  // means all properties.
  GVariant* reply = call(bus, name, menuPath, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!reply) return entries;
  // Child 0 of the reply is the layout's revision; child 1 is the root node.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  std::function<void(GVariant*)> walk = [&](GVariant* node) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
    const gchar* label = nullptr;
    // An entry without a label property, as a separator may be, is left out. "&s" borrows the text
    // from `properties`, so it is copied into `entries` before that is released.
    if (g_variant_lookup(properties, "label", "&s", &label)) entries.emplace_back(id, label);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // Each child node comes boxed in a variant of its own, so there are two references to drop
      // after the recursion.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      walk(child);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
  };
  walk(layout);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

TEST(TrayIconTest, RegistersWithTheTrayShowsBothStatesAndItsMenu) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is needed";
  std::string error;
  auto display = corvane::testing::XTestDisplay::xvfb(640, 480, &error);
  if (!display) GTEST_SKIP() << "no private X server: " << error;
  ChildProcess daemon({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
  const auto address = daemon.readLine(10s);
  ASSERT_TRUE(address && !address->empty()) << daemon.drainStderr();
  ScopedEnv busAddress("DBUS_SESSION_BUS_ADDRESS", *address);
  ScopedEnv x("DISPLAY", display->name());

  // Callbacks posted to this runtime's queue wait until the test runs it, so the counters below
  // change on the test's thread.
  base::ManualRuntime runtime;
  int opens = 0, rotations = 0, quits = 0;
  TrayIcon::Callbacks callbacks{[&] { ++opens; }, [&] { ++rotations; }, [&] { ++quits; }};
  // Checked before the watcher exists: the bus is up, but nobody owns the watcher's name yet.
  EXPECT_FALSE(sessionHasTray());
  EXPECT_EQ(TrayIcon::create(runtime.mainQueue(), callbacks), nullptr) << "no tray, no icon";

  FakeWatcher watcher(*address);
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE(sessionHasTray());
  auto tray = TrayIcon::create(runtime.mainQueue(), callbacks);
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(eventually([&] { return !watcher.item().first.empty(); })) << "the item never registered";
  const auto item = watcher.item();

  // A separate connection, so the test queries the item from outside like a tray host. Unlike the
  // shared one from g_bus_get(), it does not exit the process when the bus goes away.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  EXPECT_TRUE(eventually([&] { return itemProperty(bus, item, "IconName") == "corvane-helper-phone"; }))
      << itemProperty(bus, item, "IconName");
  EXPECT_EQ(itemProperty(bus, item, "Status"), "Active");

  tray->update(true, "Connected: 1");
  EXPECT_TRUE(eventually([&] { return itemProperty(bus, item, "IconName") == "corvane-helper-phone-connected"; }));

  const std::string menuPath = itemProperty(bus, item, "Menu");
  ASSERT_FALSE(menuPath.empty());
  std::vector<std::pair<int, std::string>> entries;
  EXPECT_TRUE(eventually([&] {
    // The last layout fetched stays in `entries` for the checks that follow the polling.
    entries = menuEntries(bus, item.first, menuPath);
    return !entries.empty() && entries.front().second == "Connected: 1";
  }));
  std::vector<std::string> labels;
  // Stays -1 when no entry is labelled "Quit"; the ASSERT_GE below then stops the test before a
  // click is sent to a made-up id.
  int quitId = -1;
  for (const auto& [id, label] : entries) {
    if (label.empty()) continue;
    labels.push_back(label);
    if (label == "Quit") quitId = id;
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Connected: 1", "Open Corvane Helper…", "Generate new code", "Quit"}));

  ASSERT_GE(quitId, 0);
  // The arguments are the entry's id, the event, its data and a timestamp. The reply is only
  // released; the proof of the click is the counter.
  GVariant* clicked = call(bus, item.first, menuPath, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", quitId, "clicked", g_variant_new_int32(0), 0u));
  if (clicked) g_variant_unref(clicked);
  EXPECT_TRUE(eventually([&] {
    // Runs the queue on each round, because the click arrives on it at some later moment.
    runtime.runUntilIdle();
    return quits == 1;
  }));
  EXPECT_EQ(opens + rotations, 0);

  g_object_unref(bus);
  // The icon goes first; the watcher, the environment, the X server and the bus daemon follow as
  // the locals are destroyed in reverse order.
  tray.reset();
}

}  // namespace
}  // namespace corvane::platform::desktop
