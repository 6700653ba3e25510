#pragma once

// One XCB connection to an X display with the extensions that screen capture
// and display enumeration use (MIT-SHM, DAMAGE, XFIXES, RandR) negotiated
// once. Each long-lived user opens its own connection so that its events
// (damage, screen changes) never have to be routed between components.
// A connection is used by one thread at a time: the capture thread or the
// display watcher's thread that owns it.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace corvane::platform::x11 {

// XCB hands out replies (and errors) allocated with malloc; this owns one.
struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

class XcbConnection {
 public:
  ~XcbConnection();
  XcbConnection(const XcbConnection&) = delete;
  XcbConnection& operator=(const XcbConnection&) = delete;

  // Connects to `displayName` (empty: $DISPLAY). On failure returns null and
  // sets `error` to a sentence fit for a person.
  static std::unique_ptr<XcbConnection> open(const std::string& displayName, std::string* error = nullptr);

  xcb_connection_t* raw() const { return connection_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }

  // The root window's pixel layout; capture handles 32 bits per pixel with a
  // 24- or 32-bit depth (every current X server's TrueColor default).
  std::uint8_t rootDepth() const { return screen_->root_depth; }
  std::uint8_t rootBitsPerPixel() const { return rootBitsPerPixel_; }

  bool hasShm() const { return hasShm_; }
  bool hasDamage() const { return hasDamage_; }
  bool hasXfixes() const { return hasXfixes_; }
  // RandR 1.5 or later (monitor objects).
  bool hasRandrMonitors() const { return hasRandrMonitors_; }
  bool hasRandr() const { return hasRandr_; }

  std::uint8_t damageEventBase() const { return damageEventBase_; }
  std::uint8_t randrEventBase() const { return randrEventBase_; }
  std::uint8_t xfixesEventBase() const { return xfixesEventBase_; }

  // The file descriptor to poll() for incoming events.
  int fileDescriptor() const;
  bool hasError() const;

  // Atom name lookup (used for RandR monitor names); empty when unknown.
  std::string atomName(xcb_atom_t atom) const;

 private:
  XcbConnection() = default;
  void negotiateExtensions();

  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  std::uint8_t rootBitsPerPixel_ = 0;
  bool hasShm_ = false;
  bool hasDamage_ = false;
  bool hasXfixes_ = false;
  bool hasRandr_ = false;
  bool hasRandrMonitors_ = false;
  std::uint8_t damageEventBase_ = 0;
  std::uint8_t randrEventBase_ = 0;
  std::uint8_t xfixesEventBase_ = 0;
};

}  // namespace corvane::platform::x11
