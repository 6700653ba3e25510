#include "host/host_factories.hpp"

#include <utility>

#include "streaming/screen_streamer.hpp"
#include "transport/message_channel.hpp"

namespace corvane::host {

HostFactories defaultHostFactories(const platform::Environment& environment) {
  HostFactories factories;
  factories.makeLocalChannel = [](platform::ConnectionPtr connection, base::QueuePtr queue) {
    return std::shared_ptr<transport::PeerChannel>(
        std::make_shared<transport::HostMessageChannel>(std::move(connection), std::move(queue)));
  };
  // One set of streamer services for every stream: their stop jobs keep the
  // streams of the capture service from overlapping.
  factories.makeStreamer = [services = streaming::StreamerServices::from(environment)](
                               const protocol::StreamSettings& settings) -> std::shared_ptr<streaming::VideoStream> {
    return streaming::ScreenStreamer::create(settings, services);
  };
  return factories;
}

}  // namespace corvane::host
