#pragma once

// Facts about the machine the helper runs on that phones are shown: its
// human-readable name (welcome, Bonjour advertisement, pairing QR code).
// Called on the main thread. Real implementation: platform/linux; fake:
// platform/fake.

#include <string>

namespace corvane::platform {

class HostInfo {
 public:
  virtual ~HostInfo() = default;

  // The machine's name as people know it (for example "Ada's Laptop"); empty
  // when the system has none, in which case callers use "Mac".
  virtual std::string localizedName() = 0;
};

}  // namespace corvane::platform
