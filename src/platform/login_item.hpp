#pragma once

// Whether the helper starts when the user logs in, as the desktop records it.
// Main queue. Real implementation: an XDG autostart entry
// (platform/linux/desktop); fake: platform/fake.

namespace corvane::platform {

class LoginItem {
 public:
  virtual ~LoginItem() = default;

  // What the desktop will do at the next login.
  virtual bool isEnabled() = 0;

  // Registers (true) or removes (false) the entry. False when that failed;
  // callers read isEnabled() again either way.
  virtual bool setEnabled(bool enabled) = 0;
};

}  // namespace corvane::platform
