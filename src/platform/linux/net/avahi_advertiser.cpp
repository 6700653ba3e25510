/*
 * Keeps one service registered with the Avahi daemon, driven by callbacks on a threaded poll. A
 * client that reaches the running state leads to publish, which fills and commits the entry group;
 * the group's callback then sets `published`. A name collision renames and publishes again, and a
 * failed client starts a timer whose callback builds a new one. The constructor and destructor
 * touch this state only while the poll thread is not running, so it needs no lock; `published` is
 * atomic because isPublished reads it from outside.
 */
#include "platform/linux/net/avahi_advertiser.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <atomic>

namespace corvane::platform::net {

namespace {

constexpr unsigned kRetryMilliseconds = 5000;
constexpr std::size_t kMaxLabelBytes = 63;

// A DNS-SD instance name is one DNS label: at most 63 bytes, cut on a UTF-8
// character boundary.
std::string fitLabel(std::string name) {
  if (name.size() <= kMaxLabelBytes) return name;
  // A continuation byte at the cut means a character would be split, so the cut moves back to its
  // first byte: 62 ASCII bytes plus a two-byte character are cut to 62.
  std::size_t end = kMaxLabelBytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  name.resize(end);
  return name;
}

}  // namespace

struct AvahiAdvertiser::Impl {
  std::string name;
  std::string type;
  std::uint16_t port = 0;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiTimeout* retry = nullptr;
  std::atomic<bool> published{false};

  const AvahiPoll* api() const { return avahi_threaded_poll_get(poll); }

  void createClient() {
    int error = 0;
    client = avahi_client_new(api(), AVAHI_CLIENT_NO_FAIL, &Impl::clientCallback, this, &error);
    // Without a system bus not even the waiting client can be made; try again
    // later, the bus and the daemon may still come up.
    if (!client) scheduleRetry();
  }

  void scheduleRetry() {
    if (retry) return;
    timeval when{};
    avahi_elapse_time(&when, kRetryMilliseconds, 0);
    retry = api()->timeout_new(api(), &when, &Impl::retryCallback, this);
  }

  void dropClient() {
    published = false;
    group = nullptr;  // freed with its client
    if (client) avahi_client_free(client);
    client = nullptr;
  }

  // Takes the client from the callback because Avahi may call back from within avahi_client_new,
  // before `client` is assigned.
  void publish(AvahiClient* c) {
    if (!group) group = avahi_entry_group_new(c, &Impl::groupCallback, this);
    // A group that already holds the service is left alone, so a repeated running state does not
    // add it twice.
    if (!group || !avahi_entry_group_is_empty(group)) return;
    int result = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                               name.c_str(), type.c_str(), nullptr, nullptr, port, nullptr);
    if (result == AVAHI_ERR_COLLISION) {
      renameAndRepublish(c);
      return;
    }
    if (result < 0) return;
    avahi_entry_group_commit(group);
  }

  // The reset empties the group; without it publish would return at once. The alternative name
  // goes through fitLabel again to keep to the label limit.
  void renameAndRepublish(AvahiClient* c) {
    char* alternative = avahi_alternative_service_name(name.c_str());
    if (alternative) {
      name = fitLabel(alternative);
      avahi_free(alternative);
    }
    if (group) avahi_entry_group_reset(group);
    publish(c);
  }

  static void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->publish(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        self->published = false;
        // The daemon's host name is not settled in these states. The emptied group is filled again
        // when the running state returns.
        if (self->group) avahi_entry_group_reset(self->group);
        break;
      case AVAHI_CLIENT_FAILURE:
        // The daemon went away: start over with a fresh waiting client.
        self->published = false;
        // The failed client is freed later, by retryCallback, and not inside its own callback.
        self->scheduleRetry();
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self->published = true;
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        self->published = false;
        self->renameAndRepublish(avahi_entry_group_get_client(g));
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        self->published = false;
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  static void retryCallback(AvahiTimeout* timeout, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    self->api()->timeout_free(timeout);
    // Must be null before createClient, whose scheduleRetry would otherwise return early and end
    // the retries.
    self->retry = nullptr;
    self->dropClient();
    self->createClient();
  }
};

AvahiAdvertiser::AvahiAdvertiser(std::string name, std::string type, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  impl_->name = fitLabel(std::move(name));
  impl_->type = std::move(type);
  impl_->port = port;
  // `poll` stays null, which tells the destructor that there is nothing to undo.
  if (impl_->name.empty()) return;
  impl_->poll = avahi_threaded_poll_new();
  if (!impl_->poll) return;
  impl_->createClient();
  if (avahi_threaded_poll_start(impl_->poll) < 0) {
    impl_->dropClient();
    avahi_threaded_poll_free(impl_->poll);
    impl_->poll = nullptr;
  }
}

AvahiAdvertiser::~AvahiAdvertiser() {
  if (!impl_->poll) return;
  // Waits for the poll thread to end, so no callback can run during the teardown. The client and
  // the timer go before the poll they are registered with.
  avahi_threaded_poll_stop(impl_->poll);
  // Freeing the client withdraws the service from the network.
  impl_->dropClient();
  if (impl_->retry) impl_->api()->timeout_free(impl_->retry);
  avahi_threaded_poll_free(impl_->poll);
}

bool AvahiAdvertiser::isPublished() const { return impl_->published; }

}  // namespace corvane::platform::net
