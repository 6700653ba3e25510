/*
 * Answers permission questions by probing the X server: input counts as granted when XTEST is
 * present, and screen capture when a trial read succeeds. Both checks share one lazily opened
 * connection under mutex_ and report false when there is none.
 */
#include "platform/linux/x11/x11_privacy.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>

#include "platform/linux/x11/xcb_connection.hpp"

namespace corvane::platform::x11 {

X11Privacy::X11Privacy(std::string displayName) : displayName_(std::move(displayName)) {}

X11Privacy::~X11Privacy() = default;

// Call with mutex_ held, and use the pointer only while holding it, since a later call may replace
// the connection.
XcbConnection* X11Privacy::connection() {
  // One connection for every check, opened again only after the server went
  // away (a restarted display, a broken socket).
  if (connection_ && connection_->hasError()) connection_.reset();
  if (!connection_) connection_ = XcbConnection::open(displayName_);
  return connection_.get();
}

bool X11Privacy::accessibilityGranted() {
  std::lock_guard lock(mutex_);
  XcbConnection* connection = this->connection();
  if (!connection) return false;
  // The reply is cached by xcb and belongs to the connection, so it must not be freed.
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection->raw(), &xcb_test_id);
  return extension != nullptr && extension->present;
}

bool X11Privacy::screenCaptureGranted() {
  std::lock_guard lock(mutex_);
  XcbConnection* connection = this->connection();
  if (!connection) return false;
  // Reads a single pixel of the root window, the cheapest request that shows whether the server
  // allows capture.
  xcb_get_image_cookie_t cookie =
      xcb_get_image(connection->raw(), XCB_IMAGE_FORMAT_Z_PIXMAP, connection->root(), 0, 0, 1, 1, ~0u);
  xcb_generic_error_t* error = nullptr;
  XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(connection->raw(), cookie, &error));
  // Takes ownership of the error, which xcb allocates for the caller; it stays null on success.
  XcbReply<xcb_generic_error_t> errorOwner(error);
  return reply != nullptr && error == nullptr;
}

std::string X11Privacy::accessibilityHelp() const {
  return "Helper posts input through the XTEST extension of your X server. Run Helper inside your desktop session "
         "(an Xorg login, with DISPLAY set), then relaunch Helper.";
}

std::string X11Privacy::screenCaptureHelp() const {
  return "Helper reads the screen through your X server. Run Helper inside your desktop session (an Xorg login, with "
         "DISPLAY and XAUTHORITY set), then relaunch Helper.";
}

std::string X11Privacy::requestAccessibility() {
  // X11 has no prompt to show; say what is missing instead.
  return accessibilityGranted() ? std::string() : "The X server offers no XTEST extension, so input cannot be posted.";
}

void X11Privacy::resetPermission(const std::string&) {
  // No privacy database to reset on X11.
}

}  // namespace corvane::platform::x11
