#include "host/host_factories.hpp"

#include <utility>

#include "streaming/screen_streamer.hpp"
#include "transport/message_channel.hpp"

namespace corvane::host {

namespace {

// Hands the session's callbacks to the streamer when it starts and forwards
// every operation; the streamer keeps its own threading promises.
class ScreenStreamerHandle final : public StreamHandle {
 public:
  explicit ScreenStreamerHandle(std::shared_ptr<streaming::ScreenStreamer> streamer)
      : streamer_(std::move(streamer)) {}

  void start() override {
    streamer_->onPacket = onPacket;
    streamer_->onStats = onStats;
    streamer_->onPermissionDenied = onPermissionDenied;
    streamer_->onStreamStarted = onStreamStarted;
    streamer_->onError = onError;
    streamer_->start();
  }

  void update(protocol::StreamSettings settings, std::function<void(bool applied)> completion) override {
    streamer_->update(std::move(settings), std::move(completion));
  }

  void applyRegion(std::optional<platform::Rect> region) override { streamer_->applyRegion(region); }
  void requestKeyframe() override { streamer_->requestKeyframe(); }
  void stop() override { streamer_->stop(); }
  void stopAndWait(std::function<void()> completion) override { streamer_->stopAndWait(std::move(completion)); }

 private:
  const std::shared_ptr<streaming::ScreenStreamer> streamer_;
};

}  // namespace

HostFactories defaultHostFactories(const platform::Environment& environment) {
  HostFactories factories;
  factories.makeLocalChannel = [](platform::ConnectionPtr connection, base::QueuePtr queue) {
    return std::shared_ptr<transport::PeerChannel>(
        std::make_shared<transport::HostMessageChannel>(std::move(connection), std::move(queue)));
  };
  factories.makeStreamer = [services = streaming::StreamerServices::from(environment)](
                               const protocol::StreamSettings& settings) -> std::shared_ptr<StreamHandle> {
    return std::make_shared<ScreenStreamerHandle>(streaming::ScreenStreamer::create(settings, services));
  };
  return factories;
}

}  // namespace corvane::host
