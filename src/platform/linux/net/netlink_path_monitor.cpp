/*
 * Tells a watcher whether the machine has a usable network path, once at the start and again after
 * routing messages from the kernel fall silent. A subscription opens a netlink socket and a stop
 * eventfd, reports a first answer, then leaves a thread polling both. The messages only trigger a
 * fresh look at the interface list; the answer goes to the callback on the watcher's queue.
 * Cancelling clears the callback under the lock, wakes the thread through the eventfd and joins it
 * before the descriptors are closed.
 */
#include "platform/linux/net/netlink_path_monitor.hpp"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace corvane::platform::net {

bool hasUsableNetworkPath() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool usable = false;
  for (ifaddrs* entry = list; entry && !usable; entry = entry->ifa_next) {
    // An interface without an address is listed with a null ifa_addr, so this comes before
    // sa_family is read.
    if (!entry->ifa_addr) continue;
    const unsigned flags = entry->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      usable = true;
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      // A link-local address exists without any router, so it does not count and the search goes
      // on.
      usable = !IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr);
    }
  }
  ::freeifaddrs(list);
  return usable;
}

namespace {

// Quiet time after the last event before the path is read again: a change of
// network arrives as a burst of link, address and route messages.
constexpr int kSettleMilliseconds = 250;

class NetlinkSubscription final : public Subscription {
 public:
  NetlinkSubscription(base::QueuePtr queue, std::function<void(bool)> onUpdate)
      : queue_(std::move(queue)), onUpdate_(std::move(onUpdate)) {}

  ~NetlinkSubscription() override { cancel(); }

  void start() {
    socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (socket_ >= 0) {
      sockaddr_nl address{};
      address.nl_family = AF_NETLINK;
      address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
      if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket_);
        socket_ = -1;
      }
    }
    // Read after the bind, so a change that comes later is already waiting in the socket when the
    // thread starts. Without a socket or eventfd this is the only report.
    report(hasUsableNetworkPath());
    if (socket_ < 0 || stop_ < 0) return;
    thread_ = std::thread([this] { run(); });
  }

  void cancel() override {
    std::call_once(cancelled_, [this] {
      {
        std::lock_guard guard(lock_);
        onUpdate_ = nullptr;
      }
      if (stop_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stop_, &one, sizeof one);
      }
      // A thread cannot join itself, so a cancel made on the polling thread detaches it instead.
      if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
      if (thread_.joinable()) thread_.detach();
      if (socket_ >= 0) ::close(socket_);
      if (stop_ >= 0) ::close(stop_);
      socket_ = stop_ = -1;
    });
  }

 private:
  void run() {
    bool pending = false;
    char buffer[8192];
    for (;;) {
      pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
      // Each new message restarts the wait: with messages at 0, 100 and 200 ms, the path is read
      // at about 450 ms. With nothing pending, the thread sleeps until an event.
      const int ready = ::poll(fds, 2, pending ? kSettleMilliseconds : -1);
      if (ready < 0) continue;
      if (fds[1].revents) return;
      if (ready == 0) {
        pending = false;
        report(hasUsableNetworkPath());
        continue;
      }
      // The content does not matter: any link, address or route change is a
      // reason to look again. Drain everything that is there.
      while (::recv(socket_, buffer, sizeof buffer, 0) > 0) {
      }
      pending = true;
    }
  }

  void report(bool usable) {
    std::lock_guard guard(lock_);
    if (!onUpdate_) return;
    queue_->async([onUpdate = onUpdate_, usable] { onUpdate(usable); });
  }

  base::QueuePtr queue_;
  std::mutex lock_;
  std::function<void(bool)> onUpdate_;
  std::once_flag cancelled_;
  int socket_ = -1;
  int stop_ = -1;
  std::thread thread_;
};

}  // namespace

SubscriptionPtr NetlinkPathMonitor::watch(base::QueuePtr queue, std::function<void(bool usable)> onUpdate) {
  auto subscription = std::make_shared<NetlinkSubscription>(std::move(queue), std::move(onUpdate));
  subscription->start();
  return subscription;
}

}  // namespace corvane::platform::net
