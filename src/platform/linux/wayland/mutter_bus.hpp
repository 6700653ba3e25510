#pragma once

// The session bus as the Mutter back end uses it: one GDBus connection, and a
// thread of its own running a GLib main context on which every subscribed
// signal is delivered. Method calls may be made from any thread; calls that
// expect no answer (input events) go out in the order they were made.
//
// Shared by every Mutter component (remote desktop, screen casts, display
// configuration); it lives as long as the last of them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GUnixFDList GUnixFDList;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace corvane::platform::wayland {

inline constexpr const char* kMutterRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
inline constexpr const char* kMutterScreenCastName = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* kMutterDisplayConfigName = "org.gnome.Mutter.DisplayConfig";

// A GVariant reference that is released at the end of its scope.
struct VariantDeleter {
  void operator()(GVariant* v) const;
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

class MutterBus {
 public:
  // Connects to the session bus ($DBUS_SESSION_BUS_ADDRESS); null with
  // `error` set when there is none.
  static std::shared_ptr<MutterBus> connect(std::string* error = nullptr);
  ~MutterBus();
  MutterBus(const MutterBus&) = delete;
  MutterBus& operator=(const MutterBus&) = delete;

  GDBusConnection* connection() const { return connection_; }

  // Whether `name` has an owner on the bus.
  bool hasOwner(const char* name);

  // A blocking call; the reply (a tuple), or null with `error` set. File
  // descriptors of the reply go to `fdsOut` when given.
  VariantPtr call(const char* destination, const char* path, const char* interface, const char* method,
                  GVariant* parameters, std::string* error = nullptr, GUnixFDList** fdsOut = nullptr,
                  int timeoutMs = 5000);

  // A call whose answer nobody waits for. Calls go out in order.
  void send(const char* destination, const char* path, const char* interface, const char* method,
            GVariant* parameters);

  // Runs `handler` on the bus thread for every matching signal; returns an
  // id for unsubscribe(). Null fields match anything.
  using SignalHandler = std::function<void(const char* path, const char* member, GVariant* parameters)>;
  unsigned subscribe(const char* sender, const char* interface, const char* member, const char* path,
                     SignalHandler handler);
  // After it returns, the handler no longer runs (unless called on the bus
  // thread from inside it, where the current call finishes).
  void unsubscribe(unsigned id);

  // Runs `task` on the bus thread and waits for it.
  void runOnBusThread(const std::function<void()>& task);
  bool onBusThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  MutterBus() = default;

  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// A stable 32-bit id for a connector name ("Meta-0", "HDMI-1"): displays
// keep their id as long as they stay connected. Never 0.
std::uint32_t displayIdForConnector(const std::string& connector);

}  // namespace corvane::platform::wayland
