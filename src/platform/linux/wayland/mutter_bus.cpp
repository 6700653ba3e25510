/*
 * Wraps a private session bus connection and a thread that runs a GLib main loop for its signals.
 * connect() starts both, and the destructor stops the loop, joins the thread and then closes the
 * connection. call() blocks the calling thread, while send() queues a message and returns.
 * Subscribing and unsubscribing go through runOnBusThread(), which ties the handlers to that
 * thread.
 */
#include "platform/linux/wayland/mutter_bus.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <condition_variable>
#include <mutex>

namespace corvane::platform::wayland {

namespace {

// Takes ownership: the error is freed here and must not be used afterwards.
std::string takeMessage(GError* error) {
  if (!error) return "unknown error";
  std::string message = error->message ? error->message : "unknown error";
  g_error_free(error);
  return message;
}

// Lives on the heap for as long as GDBus holds the subscription, which frees it through
// freeSubscription().
struct Subscription {
  MutterBus::SignalHandler handler;
};

void onSignal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* member,
              GVariant* parameters, gpointer data) {
  auto* subscription = static_cast<Subscription*>(data);
  if (subscription->handler) subscription->handler(path, member, parameters);
}

void freeSubscription(gpointer data) { delete static_cast<Subscription*>(data); }

}  // namespace

void VariantDeleter::operator()(GVariant* v) const {
  if (v) g_variant_unref(v);
}

// Depends only on the bytes of the name, so a connector gets the same id in every run.
// Multiplication wraps at 32 bits. A result of 0 becomes 1 because MutterDisplayConfig::find()
// reads 0 as the primary display.
std::uint32_t displayIdForConnector(const std::string& connector) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : connector) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash == 0 ? 1 : hash;
}

std::shared_ptr<MutterBus> MutterBus::connect(std::string* error) {
  GError* gerror = nullptr;
  // A private connection: closing it ends every Mutter session this process
  // opened, which is how the compositor learns that the helper is gone.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &gerror);
  if (!address) {
    if (error) *error = "no session bus: " + takeMessage(gerror);
    return nullptr;
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerror);
  g_free(address);
  if (!connection) {
    if (error) *error = "cannot connect to the session bus: " + takeMessage(gerror);
    return nullptr;
  }
  // Keeps GDBus from ending the process when the bus goes away.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  std::shared_ptr<MutterBus> bus(new MutterBus);
  bus->connection_ = connection;
  bus->context_ = g_main_context_new();
  bus->loop_ = g_main_loop_new(bus->context_, FALSE);
  GMainContext* context = bus->context_;
  GMainLoop* loop = bus->loop_;
  // Captures the raw pointers rather than `bus`: a shared reference held by the thread would keep
  // the destructor from ever running. The thread-default context is what GDBus looks at when a
  // signal is subscribed.
  bus->thread_ = std::thread([context, loop] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  return bus;
}

MutterBus::~MutterBus() {
  if (loop_) {
    GMainLoop* loop = loop_;
    // The quit is posted as a source because a direct call made before the new thread enters
    // g_main_loop_run() would be lost, and the join below would then wait forever.
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop);
  }
  if (thread_.joinable()) thread_.join();
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  // Pending sources (subscription frees) run before the context goes.
  if (context_) {
    while (g_main_context_pending(context_)) g_main_context_iteration(context_, FALSE);
    g_main_context_unref(context_);
  }
  if (loop_) g_main_loop_unref(loop_);
}

// Also false when the call itself fails, so an unreachable bus looks like an absent name.
bool MutterBus::hasOwner(const char* name) {
  VariantPtr reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          g_variant_new("(s)", name));
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

// Takes over a floating `parameters`, so callers can pass g_variant_new() directly. GDBus reads
// replies on its own worker thread, so a call from the bus thread does not block its own answer.
VariantPtr MutterBus::call(const char* destination, const char* path, const char* interface, const char* method,
                           GVariant* parameters, std::string* error, GUnixFDList** fdsOut, int timeoutMs) {
  GError* gerror = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(connection_, destination, path, interface, method,
                                                                  parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                                  timeoutMs, nullptr, fdsOut, nullptr, &gerror);
  if (!reply) {
    // Removes the D-Bus error name that GDBus puts in front of the message.
    if (gerror) g_dbus_error_strip_remote_error(gerror);
    if (error) {
      *error = takeMessage(gerror);
    } else if (gerror) {
      g_error_free(gerror);
    }
  }
  return VariantPtr(reply);
}

void MutterBus::send(const char* destination, const char* path, const char* interface, const char* method,
                     GVariant* parameters) {
  GDBusMessage* message = g_dbus_message_new_method_call(destination, path, interface, method);
  g_dbus_message_set_body(message, parameters);
  // Tells the receiver not to answer; a failure to send is not reported either.
  g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  g_dbus_connection_send_message(connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(message);
}

void MutterBus::runOnBusThread(const std::function<void()>& task) {
  // Posting from the bus thread and then waiting would block the very thread that has to run the
  // task.
  if (onBusThread()) {
    task();
    return;
  }
  struct Call {
    const std::function<void()>* task;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  } call{&task, {}, {}, false};
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        (*c->task)();
        // `call` is on the waiting thread's stack. Notifying under the lock keeps that thread from
        // returning and destroying it while the condition variable is still in use.
        std::lock_guard lock(c->mutex);
        c->finished = true;
        c->done.notify_all();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock lock(call.mutex);
  // The predicate covers a task that finished before the wait began, as well as spurious wakeups.
  call.done.wait(lock, [&] { return call.finished; });
}

unsigned MutterBus::subscribe(const char* sender, const char* interface, const char* member, const char* path,
                              SignalHandler handler) {
  unsigned id = 0;
  // Signals are dispatched on the main context that was the thread default
  // when subscribing: subscribe on the bus thread.
  runOnBusThread([&] {
    auto* subscription = new Subscription{std::move(handler)};
    id = g_dbus_connection_signal_subscribe(connection_, sender, interface, member, path, nullptr,
                                            G_DBUS_SIGNAL_FLAGS_NONE, onSignal, subscription, freeSubscription);
  });
  return id;
}

void MutterBus::unsubscribe(unsigned id) {
  // GDBus does not hand out 0 as an id, so it can stand for no subscription.
  if (id == 0) return;
  // On the bus thread no handler of this subscription can be running except
  // the caller's own.
  runOnBusThread([&] { g_dbus_connection_signal_unsubscribe(connection_, id); });
}

}  // namespace corvane::platform::wayland
