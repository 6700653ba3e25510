#pragma once

// The machine's network interfaces and their addresses, as the pairing
// payload needs them. Real implementation: getifaddrs(3).

#include <string>
#include <vector>

namespace corvane::platform {

struct InterfaceAddress {
  std::string interfaceName;
  std::string address;  // numeric text, for example "192.168.1.20"
  bool isIPv4 = false;
  bool isUp = false;
  bool isLoopback = false;
};

class NetworkInterfaces {
 public:
  virtual ~NetworkInterfaces() = default;

  // Every address of every interface, in the system's enumeration order;
  // empty when the system cannot enumerate them.
  virtual std::vector<InterfaceAddress> addresses() const = 0;
};

}  // namespace corvane::platform
