/*
 * Checks which of the machine's addresses are offered to phones and in which order, by passing a
 * made-up interface list to listLocalAddresses and comparing the whole result.
 */
#include "host/local_addresses.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_network_interfaces.hpp"

namespace corvane::host {
namespace {

// An IPv4 entry that is up and not loopback unless the caller says otherwise.
platform::InterfaceAddress v4(std::string name, std::string address, bool up = true, bool loopback = false) {
  return {std::move(name), std::move(address), true, up, loopback};
}

TEST(LocalAddressesTest, OrdersLanThenMeshVpnThenOthersWithoutDuplicates) {
  platform::fake::FakeNetworkInterfaces interfaces;
  interfaces.entries = {
      v4("lo", "127.0.0.1", true, true),
      v4("docker0", "172.17.0.1"),
      v4("utun3", "100.101.1.2"),
      v4("tun0", "10.8.0.2"),  // a tunnel outside 100.x is just another interface
      v4("wlp2s0", "192.168.1.20"),
      v4("eth0", "10.0.0.5"),
      v4("br0", "192.168.1.20"),  // reported twice: kept once, at its first place
      v4("wg0", "100.64.0.7"),
      v4("enp3s0", "169.254.3.3"),  // link-local
      v4("eth1", "10.0.0.9", /*up=*/false),
      {"eth0", "fe80::1", /*isIPv4=*/false, true, false},
  };
  EXPECT_EQ(listLocalAddresses(interfaces),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.5", "100.101.1.2", "100.64.0.7", "172.17.0.1",
                                      "10.8.0.2"}));
}

TEST(LocalAddressesTest, NothingUsableGivesAnEmptyList) {
  platform::fake::FakeNetworkInterfaces interfaces;
  EXPECT_TRUE(listLocalAddresses(interfaces).empty());
  // Loopback is left out, and so is an interface without a name, even with a usable address.
  interfaces.entries = {v4("lo", "127.0.0.1", true, true), v4("", "10.1.1.1")};
  EXPECT_TRUE(listLocalAddresses(interfaces).empty());
}

}  // namespace
}  // namespace corvane::host
