/*
 * Runs a server with its default factories over fake connections and a fake screen capture, so
 * real frames and JSON are checked from end to end. A test accepts a connection, feeds it a framed
 * hello and reads the answers from the frames the connection has sent. Queued work has to be run
 * after each step before its effects can be seen. A video connection also takes a start message,
 * after which captured images leave as packets on that same connection.
 */
#include "host/host_factories.hpp"

#include <gtest/gtest.h>

#include <string>

#include "host/client_session.hpp"
#include "host/permission_monitor.hpp"
#include "platform/fake/fake_connection.hpp"
#include "platform/fake/fake_environment.hpp"
#include "protocol/json_codec.hpp"

namespace corvane::host {
namespace {

using platform::fake::FakeConnection;

base::Bytes bytes(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// The real channel and stream makers, over fake connections and capture.
class HostFactoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stored before the server is created, so it loads this identity instead of making a new one.
    // The remote access test expects the same id and key in its welcome.
    fake.keychain->items = {{"mac-pairing-code", "ABCD2345"},
                            {"mac-relay-id", "ABCDEFGHJKMNPQRS"},
                            {"mac-relay-key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"}};
    fake.hostInfo->name = "Ada's Laptop";
    fake.displayLayout->displays = {{1, {0, 0, 1512, 982}}};
    server = std::make_shared<RemoteServer>(fake.environment, defaultHostFactories(fake.environment));
    server->start();
  }

  // Takes a phone through the two stages of connecting. The listener exists only after the server
  // has started, and the server must have received the connection before it reports ready, hence
  // the queue run between the two.
  std::shared_ptr<FakeConnection> accept() {
    auto connection = std::make_shared<FakeConnection>();
    fake.listenerFactory->last()->reportConnection(connection);
    fake.runtime.runUntilIdle();
    connection->reportReady();
    fake.runtime.runUntilIdle();
    return connection;
  }

  static std::string jsonOf(const base::SharedBuffer& frame) {
    // The checks are EXPECT because GoogleTest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_GE(frame.size(), 5u);
    EXPECT_EQ(frame.data()[0], 1);
    // The JSON follows a 5-byte header whose first byte, 1, marks a message frame.
    return std::string(frame.text().substr(5));
  }

  // Declared before the server, so it is destroyed after it and the server's environment outlives
  // it.
  platform::fake::FakeEnvironment fake;
  std::shared_ptr<RemoteServer> server;
};

TEST_F(HostFactoriesTest, LocalPhoneIsWelcomedOverTheFramedChannel) {
  auto connection = accept();
  ASSERT_EQ(server->sessions().size(), 1u);
  connection->feedFrame(1, bytes(R"({"hello":{"role":"control","deviceName":"Ada's iPhone","version":4}})"));
  fake.runtime.runUntilIdle();

  const auto& frames = connection->sentFrames();
  ASSERT_GE(frames.size(), 5u);
  // The text is compared whole, so field order matters too. With remote access off, the id and
  // relay key are left out entirely rather than sent empty.
  const std::string expectedWelcome =
      std::string(R"({"welcome":{"macName":"Ada's Laptop","screenWidth":1512,"screenHeight":982,)") +
      R"("permissions":{"accessibility":true,"screenRecording":true},"helperVersion":")" +
      server->currentHelperVersion() + R"(","protocolVersion":4}})";
  EXPECT_EQ(jsonOf(frames[0]), expectedWelcome);
  EXPECT_EQ(jsonOf(frames[1]),
            R"({"displays":{"_0":[{"id":1,"name":"Built-in Display","width":1512,"height":982,"isMain":true}],)"
            R"("activeID":1}})");
  ASSERT_EQ(server->connectedClients().size(), 1u);
  EXPECT_EQ(server->connectedClients()[0].name, "Ada's iPhone");
  EXPECT_FALSE(server->connectedClients()[0].isRemote);

  // The peer goes away: the session is dropped.
  connection->endStream();
  fake.runtime.runUntilIdle();
  EXPECT_TRUE(server->sessions().empty());
  EXPECT_TRUE(server->connectedClients().empty());
}

TEST_F(HostFactoriesTest, WelcomeCarriesTheIdentityWithRemoteAccess) {
  // Switched on before the phone connects, since the identity is part of the greeting. The
  // connection comes from the local listener, so the relay key is included as well.
  server->setRemoteAccessEnabled(true);
  auto connection = accept();
  connection->feedFrame(1, bytes(R"({"hello":{"role":"control","deviceName":"iPhone","version":4}})"));
  fake.runtime.runUntilIdle();
  ASSERT_FALSE(connection->sentFrames().empty());
  const auto welcome = protocol::decodeServerMessage(jsonOf(connection->sentFrames()[0]));
  ASSERT_TRUE(welcome) << welcome.error;
  const auto& value = std::get<protocol::server::Welcome>(*welcome);
  EXPECT_EQ(value.macID, "ABCDEFGHJKMNPQRS");
  EXPECT_EQ(value.relayKey, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
}

TEST_F(HostFactoriesTest, VideoChannelStreamsThroughTheScreenStreamer) {
  server->permissionMonitor()->setPermissions({true, true});
  auto control = accept();
  control->feedFrame(1, bytes(R"({"hello":{"role":"control","deviceName":"iPhone","version":4}})"));
  // A second connection with the same device name joins the first, so one phone is listed below,
  // not two.
  auto video = accept();
  video->feedFrame(1, bytes(R"({"hello":{"role":"video","deviceName":"iPhone","version":4}})"));
  // Sent right behind the hello without running the queue in between, so the two frames must be
  // handled in order.
  video->feedFrame(1, bytes(R"({"startStream":{"_0":{"maxWidth":1280,"fps":30,"quality":0.7,"codec":"jpeg"}}})"));
  fake.runtime.runUntilIdle();

  ASSERT_EQ(fake.screenCapture->streams.size(), 1u);
  auto capture = fake.screenCapture->lastStream();
  EXPECT_TRUE(capture->running);
  ASSERT_EQ(server->connectedClients().size(), 1u);
  EXPECT_TRUE(server->connectedClients()[0].isStreaming);

  // A captured frame reaches the phone as a JPEG packet.
  const std::size_t before = video->sentFrames().size();
  capture->deliverFrame(1.0);
  fake.runtime.runUntilIdle();
  ASSERT_GT(video->sentFrames().size(), before);
  EXPECT_EQ(video->sentFrames().back().data()[0], 2);

  // Closing the video channel stops capture.
  video->endStream();
  fake.runtime.runUntilIdle();
  EXPECT_TRUE(capture->stopped);
  // The control connection is still open, so the phone stays listed and only its streaming mark is
  // cleared.
  EXPECT_FALSE(server->connectedClients()[0].isStreaming);
}

}  // namespace
}  // namespace corvane::host
