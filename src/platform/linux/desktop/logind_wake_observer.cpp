/*
 * Runs a private GLib loop on one thread per subscription and turns the bus signal into a task on
 * the caller's queue. watch() builds the subscription and starts its thread; run() subscribes and
 * then blocks in the loop until cancel() quits it and joins. The wake callback is shared between
 * that thread and the cancelling one, so both touch it under lock_. start() has to come before
 * cancel(), which uses the context and loop it creates.
 */
#include "platform/linux/desktop/logind_wake_observer.hpp"

#include <gio/gio.h>

#include <mutex>
#include <thread>

namespace corvane::platform::desktop {

namespace {

class LogindSubscription final : public Subscription {
 public:
  LogindSubscription(base::QueuePtr queue, std::function<void()> onWake)
      : queue_(std::move(queue)), onWake_(std::move(onWake)) {}

  ~LogindSubscription() override { cancel(); }

  void start() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { run(); });
  }

  void cancel() override {
    // An explicit cancel and the destructor both come through here; call_once keeps the join and
    // the unrefs from running twice.
    std::call_once(cancelled_, [this] {
      {
        // Cleared before the loop is stopped, so a signal that arrives during shutdown finds no
        // callback and queues nothing.
        std::lock_guard guard(lock_);
        onWake_ = nullptr;
      }
      // Queued on the loop's own context, so a quit that comes before the
      // loop started running is not lost.
      g_main_context_invoke(
          context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
      if (thread_.joinable()) thread_.join();
      g_main_loop_unref(loop_);
      g_main_context_unref(context_);
    });
  }

 private:
  void run() {
    // GDBus delivers a signal on the context that is thread-default when the subscription is made,
    // so this push has to precede the subscribe call.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    guint subscription = 0;
    if (bus) {
      subscription = g_dbus_connection_signal_subscribe(
          bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
          "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &LogindSubscription::onSignal, this, nullptr);
      g_main_loop_run(loop_);
      g_dbus_connection_signal_unsubscribe(bus, subscription);
      g_object_unref(bus);
    }
    if (error) g_error_free(error);
    g_main_context_pop_thread_default(context_);
  }

  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean goingToSleep = TRUE;
    g_variant_get(parameters, "(b)", &goingToSleep);
    if (goingToSleep) return;
    auto* self = static_cast<LogindSubscription*>(data);
    std::lock_guard guard(self->lock_);
    if (self->onWake_) self->queue_->async(self->onWake_);
  }

  base::QueuePtr queue_;
  std::mutex lock_;
  std::function<void()> onWake_;
  std::once_flag cancelled_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace

SubscriptionPtr LogindWakeObserver::watch(base::QueuePtr queue, std::function<void()> onWake) {
  auto subscription = std::make_shared<LogindSubscription>(std::move(queue), std::move(onWake));
  subscription->start();
  return subscription;
}

}  // namespace corvane::platform::desktop
