#pragma once

// Advertises one DNS-SD service (for example "_pallimo._tcp" named after the
// machine) on the local network through the Avahi daemon, for as long as the
// object lives. Runs on its own Avahi poll thread; construct and destroy it
// from any one thread.
//
// The helper must run on machines without Avahi: when the daemon (or the
// system bus) is missing, the advertiser keeps trying in the background and
// publishes as soon as the daemon appears, and again after a daemon restart.
// A name already taken on the network is replaced by Avahi's alternative
// ("Name #2").

#include <cstdint>
#include <memory>
#include <string>

namespace corvane::platform::net {

class AvahiAdvertiser {
 public:
  AvahiAdvertiser(std::string name, std::string type, std::uint16_t port);
  ~AvahiAdvertiser();

  AvahiAdvertiser(const AvahiAdvertiser&) = delete;
  AvahiAdvertiser& operator=(const AvahiAdvertiser&) = delete;

  // Whether the service is currently registered with the daemon.
  bool isPublished() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform::net
