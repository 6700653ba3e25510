/*
 * Walks the list from getifaddrs and returns one entry per IPv4 or IPv6 address, so an interface
 * with several addresses appears several times; if the list cannot be obtained, the result is
 * empty.
 */
#include "platform/linux/net/ifaddrs_network_interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

namespace corvane::platform::net {

std::vector<InterfaceAddress> IfaddrsNetworkInterfaces::addresses() const {
  std::vector<InterfaceAddress> result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return result;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    InterfaceAddress address;
    address.interfaceName = entry->ifa_name;
    address.isUp = (entry->ifa_flags & IFF_UP) != 0;
    address.isLoopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    const int family = entry->ifa_addr->sa_family;
    // Skips entries of other families, such as link-layer ones.
    if (family != AF_INET && family != AF_INET6) continue;
    address.isIPv4 = family == AF_INET;
    char host[NI_MAXHOST] = {};
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // NI_NUMERICHOST gives the address as text without a name lookup.
    if (::getnameinfo(entry->ifa_addr, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) continue;
    address.address = host;
    result.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  return result;
}

}  // namespace corvane::platform::net
