#pragma once

// Which local IPv4 addresses the helper offers to phones, best first. The
// first one becomes the pairing payload's host, so a wired or wireless LAN
// address must win over a VPN tunnel, and a tunnel in the 100.64/10 range
// (mesh VPNs) over anything else.

#include <string>
#include <vector>

#include "platform/network_interfaces.hpp"

namespace corvane::host {

// Keeps IPv4 addresses of interfaces that are up and not loopback, without
// 127.x and 169.254.x; orders them wired/wireless (en*, eth*, wl*) first, then
// tunnels (utun*, tun*, wg*, tailscale*) carrying a 100.x address, then the
// rest, each group in enumeration order; drops later duplicates.
std::vector<std::string> listLocalAddresses(const platform::NetworkInterfaces& interfaces);

}  // namespace corvane::host
