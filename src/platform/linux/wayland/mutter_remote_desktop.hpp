#pragma once

// The helper's remote-desktop session with GNOME's compositor
// (org.gnome.Mutter.RemoteDesktop): the one place input is posted into a
// Wayland session and the clipboard is shared with it. The session is tied
// to a screen-cast session holding one stream per monitor, because absolute
// pointer positions are given relative to a monitor's stream.
//
// The session opens on first use. When the monitors change or the compositor
// closes it, it is opened anew on the next use (a held key is then lost, as
// it would be with an unplugged keyboard). Input calls never wait: they are
// sent in order and the compositor replays them in that order.
//
// Callable from any thread (a lock guards the session). Clipboard handlers
// run on the bus thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.hpp"
#include "platform/linux/wayland/mutter_display_config.hpp"

namespace corvane::platform::wayland {

class MutterBus;

// Linux input event codes the session takes for buttons.
inline constexpr std::int32_t kButtonLeft = 0x110;
inline constexpr std::int32_t kButtonRight = 0x111;

// Flags of a scroll: the end of a scroll sequence, and where it came from.
namespace axisFlags {
inline constexpr std::uint32_t kFinish = 1u << 0;
inline constexpr std::uint32_t kSourceWheel = 1u << 1;
inline constexpr std::uint32_t kSourceFinger = 1u << 2;
inline constexpr std::uint32_t kSourceContinuous = 1u << 3;
}  // namespace axisFlags

class MutterRemoteDesktop : public std::enable_shared_from_this<MutterRemoteDesktop> {
 public:
  static std::shared_ptr<MutterRemoteDesktop> create(std::shared_ptr<MutterBus> bus,
                                                     std::shared_ptr<MutterDisplayConfig> displays);
  ~MutterRemoteDesktop();

  // Opens the session when none is open. False, with the compositor's
  // reason, when it refused.
  bool ensureSession(std::string* error = nullptr);
  bool sessionOpen();

  // Input. Each opens the session when needed and is dropped when it cannot.
  // An absolute position outside every monitor lands on the nearest edge of
  // the monitor it is closest to.
  void motionAbsolute(Point global);
  void motionRelative(double dx, double dy);
  void button(std::int32_t evdevButton, bool pressed);
  void axis(double dx, double dy, std::uint32_t flags);
  void keysym(std::uint32_t keysym, bool pressed);
  // Moves the pointer by a pixel and back: the compositor paints, and a
  // screen cast of a desktop where nothing moves gets its first frame.
  void nudgePointer();
  // Where the last absolute motion put the pointer, in global points.
  std::optional<Point> lastPointer();

  // Clipboard. Handlers are kept across reopened sessions, and the clipboard
  // is enabled again on each.
  struct ClipboardHandlers {
    // The selection changed owner; whether the helper owns it now.
    std::function<void(bool sessionIsOwner, const std::vector<std::string>& mimeTypes)> onOwnerChanged;
    // Another client pastes what the helper offered: answer with
    // selectionWrite(serial).
    std::function<void(const std::string& mimeType, std::uint32_t serial)> onTransfer;
  };
  bool enableClipboard(ClipboardHandlers handlers, std::string* error = nullptr);
  bool setSelection(const std::vector<std::string>& mimeTypes, std::string* error = nullptr);
  // A pipe that delivers the current selection as `mimeType`; -1 on failure.
  int selectionRead(const std::string& mimeType, std::string* error = nullptr);
  // A pipe to write the offered selection into for transfer `serial`.
  int selectionWrite(std::uint32_t serial, std::string* error = nullptr);
  void selectionWriteDone(std::uint32_t serial, bool success);

 private:
  struct Stream {
    LogicalMonitor monitor;
    std::string path;
  };

  MutterRemoteDesktop(std::shared_ptr<MutterBus> bus, std::shared_ptr<MutterDisplayConfig> displays)
      : bus_(std::move(bus)), displays_(std::move(displays)) {}
  // With mutex_ held.
  bool openLocked(std::string* error);
  void closeLocked();
  bool ensureLocked();
  void sendLocked(const char* method, GVariant* parameters);

  std::shared_ptr<MutterBus> bus_;
  std::shared_ptr<MutterDisplayConfig> displays_;
  int displayListener_ = 0;

  std::recursive_mutex mutex_;
  std::string sessionPath_;
  std::string castPath_;
  std::vector<Stream> streams_;
  // Set from the bus thread, which must never wait for mutex_: the session
  // thread waits for the bus thread while (un)subscribing.
  std::atomic<bool> stale_{false};
  std::vector<unsigned> subscriptions_;
  std::optional<Point> lastPointer_;
  std::string lastError_;
  bool clipboardWanted_ = false;
  std::shared_ptr<ClipboardHandlers> clipboard_;
};

}  // namespace corvane::platform::wayland
