/*
 * Sorts the usable interface addresses into three buckets and then joins the buckets in rank
 * order. The number groupOf returns is used directly as the array index, so a new rank also needs
 * a larger array.
 */
#include "host/local_addresses.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace corvane::host {

namespace {

// substr shortens the count to what is there, so a text shorter than the prefix simply compares
// unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return startsWith(text, p); });
}

int groupOf(const platform::InterfaceAddress& entry) {
  if (startsWithAny(entry.interfaceName, {"en", "eth", "wl"})) return 0;
  if (startsWithAny(entry.interfaceName, {"utun", "tun", "wg", "tailscale"}) && startsWith(entry.address, "100.")) {
    return 1;
  }
  return 2;
}

}  // namespace

std::vector<std::string> listLocalAddresses(const platform::NetworkInterfaces& interfaces) {
  std::array<std::vector<std::string>, 3> groups;
  for (const auto& entry : interfaces.addresses()) {
    if (entry.interfaceName.empty() || !entry.isIPv4 || !entry.isUp || entry.isLoopback) continue;
    if (entry.address.empty() || startsWith(entry.address, "127.") || startsWith(entry.address, "169.254.")) continue;
    groups[static_cast<std::size_t>(groupOf(entry))].push_back(entry.address);
  }
  std::vector<std::string> result;
  for (const auto& group : groups) {
    for (const auto& address : group) {
      // The search covers earlier groups too, so an address found in groups 0 and 2 keeps its
      // better place.
      if (std::find(result.begin(), result.end(), address) == result.end()) result.push_back(address);
    }
  }
  return result;
}

}  // namespace corvane::host
