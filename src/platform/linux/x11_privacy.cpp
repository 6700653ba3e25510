/*
 * Answers each permission question over a fresh, short-lived connection, so nothing is cached and
 * the result reflects the X server at the moment of the call. A display that cannot be reached
 * counts as not granted in both checks. The accessibility request reruns the input check to choose
 * its message, and relaunching only invokes the callback given at construction.
 */
#include "platform/linux/x11_privacy.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>

namespace corvane::platform::sys {

namespace {

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

XcbConnection connect(const std::string& name, int* screenNumber) {
  XcbConnection connection(xcb_connect(name.empty() ? nullptr : name.c_str(), screenNumber));
  // xcb_connect reports failure through an error state on the object it returns, so a non-null
  // pointer proves nothing; reset() also frees that failed object.
  if (connection && xcb_connection_has_error(connection.get())) connection.reset();
  return connection;
}

}  // namespace

X11Privacy::X11Privacy(std::string displayName, std::function<void()> requestRelaunch)
    : displayName_(std::move(displayName)), requestRelaunch_(std::move(requestRelaunch)) {}

bool X11Privacy::accessibilityGranted() {
  int screen = 0;
  auto connection = connect(displayName_, &screen);
  if (!connection) return false;
  // The returned data belongs to the connection's cache: it must not be freed, nor used after the
  // connection closes.
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection.get(), &xcb_test_id);
  return extension != nullptr && extension->present;
}

bool X11Privacy::screenCaptureGranted() {
  int screenNumber = 0;
  auto connection = connect(displayName_, &screenNumber);
  if (!connection) return false;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  // For a display such as ":0.1" screenNumber is 1, so one step reaches the second screen.
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return false;
  xcb_get_image_cookie_t cookie =
      xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, it.data->root, 0, 0, 1, 1, ~0u);
  xcb_generic_error_t* error = nullptr;
  xcb_get_image_reply_t* reply = xcb_get_image_reply(connection.get(), cookie, &error);
  const bool ok = reply != nullptr && error == nullptr;
  // Both are malloc'd by XCB, and free() accepts null.
  std::free(reply);
  std::free(error);
  return ok;
}

std::string X11Privacy::requestAccessibility() {
  // X11 has no prompt to show; say what is missing instead.
  return accessibilityGranted() ? std::string() : "The X server offers no XTEST extension, so input cannot be posted.";
}

void X11Privacy::resetPermission(const std::string&) {
  // No privacy database to reset on X11.
}

void X11Privacy::relaunch() {
  if (requestRelaunch_) requestRelaunch_();
}

}  // namespace corvane::platform::sys
