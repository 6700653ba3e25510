/*
 * Drives the server from outside and checks what it keeps: the rows of connected phones, the local
 * listener, the pairing identity and the relay connection. Phones join through fake channels, or
 * through a fake listener or web socket, and their events take effect as the runtime runs. The
 * pairing identity ties the parts together: the code gives the listener its key, while the ID and
 * relay key configure the relay. Tests that need stored values or settings put them in place
 * before start(), because the server reads them there.
 */
#include "host/remote_server.hpp"

#include <gtest/gtest.h>

#include "host_test_support.hpp"
#include "protocol/pairing_identity.hpp"
#include "protocol/json_codec.hpp"
#include "transport/local_channel_parameters.hpp"
#include "transport/relay/relay_cipher.hpp"

namespace corvane::host {
namespace {

using platform::Keychain;
using platform::fake::FakeListener;
using protocol::ChannelRole;
using testing::HostFixture;
using testing::streamSettings;
using ReadResult = Keychain::ReadResult;
using Status = Keychain::ReadResult::Status;
namespace client = protocol::client;
namespace server = protocol::server;

// Keychain accounts of the pairing code, the remote ID and the relay key. The fakes are filled and
// checked by these strings, so they have to match the ones the server uses.
constexpr const char* kCodeAccount = "mac-pairing-code";
constexpr const char* kIDAccount = "mac-relay-id";
constexpr const char* kKeyAccount = "mac-relay-key";

// The fixture leaves the server unstarted. Sessions can be registered without start(); tests about
// the listener, the stored identity or the relay call it themselves.
class RemoteServerTest : public ::testing::Test, public HostFixture {
 protected:
  // Names in the order the server lists them, so comparing also checks the sorting.
  std::vector<std::string> rowNames() const {
    std::vector<std::string> names;
    for (const auto& row : server->connectedClients()) names.push_back(row.name);
    return names;
  }
};

// --- Connected clients --------------------------------------------------------------

TEST_F(RemoteServerTest, RowsAreOnePerPhoneSortedAsFileBrowsersSort) {
  connectAs(ChannelRole::control, "iPhone 10");
  connectAs(ChannelRole::control, "iPhone 9");
  connectAs(ChannelRole::video, "iPhone 9");
  connectAs(ChannelRole::control, "iPad");
  connect();  // never identified: not listed
  // Numbers in names compare by value, so 9 comes before 10, while plain text order would put 10
  // first. The control and video sessions of iPhone 9 share one row.
  EXPECT_EQ(rowNames(), (std::vector<std::string>{"iPad", "iPhone 9", "iPhone 10"}));
}

TEST_F(RemoteServerTest, RowFlagsFollowTheStreamAndTheTransport) {
  // The server is not started in this test, so nothing polls the permissions and the one the
  // stream needs is set by hand.
  server->permissionMonitor()->setPermissions({true, true});
  auto control = connectAs(ChannelRole::control, "iPhone", /*isRemote=*/true);
  auto video = connectAs(ChannelRole::video, "iPhone", /*isRemote=*/true);
  ASSERT_EQ(server->connectedClients().size(), 1u);
  const auto row = server->connectedClients()[0];
  // The row takes its ID from the phone's control session, although its streaming flag comes from
  // the video session.
  EXPECT_EQ(row.id, sessionOf(*control)->id());
  EXPECT_TRUE(row.isRemote);
  EXPECT_FALSE(row.isStreaming);
  EXPECT_FALSE(server->isAnyStreaming());

  deliver(*video, client::StartStream{streamSettings(800)});
  EXPECT_TRUE(server->connectedClients()[0].isStreaming);
  EXPECT_TRUE(server->isAnyStreaming());

  video->triggerClose();
  fake.runtime.runUntilIdle();
  // Only the video session has ended. The control session keeps the row alive, now without the
  // streaming flag.
  EXPECT_FALSE(server->connectedClients()[0].isStreaming);
  EXPECT_EQ(server->sessions().size(), 1u);
}

TEST_F(RemoteServerTest, SameNamedPhonesShareARowAndAreDisconnectedTogether) {
  auto first = connectAs(ChannelRole::control, "iPhone");
  auto firstVideo = connectAs(ChannelRole::video, "iPhone");
  auto second = connectAs(ChannelRole::control, "iPhone");
  auto other = connectAs(ChannelRole::control, "iPad");
  ASSERT_EQ(rowNames(), (std::vector<std::string>{"iPad", "iPhone"}));
  // Two phones with the same name cannot be told apart in the list, so the row carries the ID of
  // the session that came first.
  EXPECT_EQ(server->connectedClients()[1].id, sessionOf(*first)->id());  // the first one wins

  // The ID leads to a name, and every session with that name is closed: both control sessions and
  // the video one, but not the iPad.
  server->disconnect(server->connectedClients()[1].id);
  EXPECT_EQ(first->closeCalls(), 1);
  EXPECT_EQ(firstVideo->closeCalls(), 1);
  EXPECT_EQ(second->closeCalls(), 1);
  EXPECT_EQ(other->closeCalls(), 0);
  // The sessions leave the list once their closing has been handled on the runtime.
  fake.runtime.runUntilIdle();
  EXPECT_EQ(rowNames(), std::vector<std::string>{"iPad"});

  server->disconnect(base::Uuid::random());  // unknown: nothing happens
  EXPECT_EQ(other->closeCalls(), 0);
  server->disconnectAll();
  EXPECT_EQ(other->closeCalls(), 1);
}

TEST_F(RemoteServerTest, BroadcastReachesControlSessionsOnly) {
  auto control = connectAs(ChannelRole::control, "A");
  auto video = connectAs(ChannelRole::video, "A");
  // Connected and ready but without a hello, so it has no role yet and must not receive
  // broadcasts.
  auto unidentified = connect();
  control->clearSent();

  server->broadcast(server::Cursor{0.25, 0.75});
  EXPECT_EQ(control->sentMessages(), (std::vector<protocol::ServerMessage>{server::Cursor{0.25, 0.75}}));
  EXPECT_TRUE(video->sentMessages().empty());
  EXPECT_TRUE(unidentified->sentMessages().empty());
}

TEST_F(RemoteServerTest, AcceptedConnectionsBecomeSessions) {
  server->start();
  // A null connection is enough, because the fixture's channel factory ignores it and makes a fake
  // channel.
  fake.listenerFactory->last()->reportConnection(nullptr);
  fake.runtime.runUntilIdle();
  ASSERT_EQ(acceptedChannels.size(), 1u);
  ASSERT_EQ(server->sessions().size(), 1u);
  EXPECT_TRUE(acceptedChannels[0]->started());
  // Compares addresses: the session must own the very channel the factory made.
  EXPECT_EQ(&server->sessions()[0]->channel(), acceptedChannels[0].get());
}

// --- Listener ------------------------------------------------------------------------

TEST_F(RemoteServerTest, ListenerStatesDriveStatusPortAndRestarts) {
  server->start();
  EXPECT_EQ(server->status(), "Starting…");
  // A reference, so listeners created later in the test show up in it without asking the factory
  // again.
  auto& listeners = fake.listenerFactory->listeners();
  ASSERT_EQ(listeners.size(), 1u);
  // Derived from the current pairing code, which shows that the listener's key and identity come
  // from that code.
  const auto expected = transport::localChannelParameters(server->pairing().pairingCode());
  EXPECT_EQ(listeners[0]->parameters().port, std::optional<std::uint16_t>(51515));
  EXPECT_EQ(listeners[0]->parameters().presharedKey, expected.presharedKey);
  EXPECT_EQ(listeners[0]->parameters().pskIdentity, expected.pskIdentity);
  EXPECT_EQ(listeners[0]->parameters().serviceName, "Test Mac");
  EXPECT_EQ(listeners[0]->parameters().serviceType, "_pallimo._tcp");
  EXPECT_TRUE(listeners[0]->started());

  listeners[0]->reportReady(51515);
  fake.runtime.runUntilIdle();
  EXPECT_EQ(server->status(), "Ready · port 51515");
  EXPECT_EQ(server->activePort(), 51515);

  listeners[0]->reportWaiting("No network route");
  fake.runtime.runUntilIdle();
  EXPECT_EQ(server->status(), "Waiting for network: No network route");
  // Waiting is not a failure, so the same listener stays in place.
  EXPECT_EQ(listeners.size(), 1u);

  // Failing on the requested port: any port, at once.
  listeners[0]->reportFailed("Address already in use");
  fake.runtime.runUntilIdle();
  ASSERT_EQ(listeners.size(), 2u);
  // The failed listener has to be cancelled as well as replaced, or it could go on reporting.
  EXPECT_TRUE(listeners[0]->cancelled());
  // No port in the parameters leaves the choice to the system. This is tried once, straight after
  // the fixed port failed.
  EXPECT_EQ(listeners[1]->parameters().port, std::nullopt);
  listeners[1]->reportReady(49321);
  fake.runtime.runUntilIdle();
  EXPECT_EQ(server->status(), "Ready · port 49321");
  EXPECT_EQ(server->activePort(), 49321);

  // The replaced listener's late reports change nothing.
  listeners[0]->reportReady(51515);
  listeners[0]->reportFailed("late");
  fake.runtime.runUntilIdle();
  // Reports count only from the current listener. Otherwise the late ready would restore the old
  // port and the late failure would start a third listener.
  EXPECT_EQ(server->status(), "Ready · port 49321");
  EXPECT_EQ(listeners.size(), 2u);

  // Failing on a system-chosen port: back to 51515 three seconds later.
  listeners[1]->reportFailed("Network is down");
  fake.runtime.runUntilIdle();
  EXPECT_EQ(server->status(), "Network error: Network is down");
  fake.runtime.advance(2.9);
  EXPECT_EQ(listeners.size(), 2u);
  // 2.9 + 0.1 reaches the three seconds. The pause keeps a network that is down from causing a
  // tight loop of restarts.
  fake.runtime.advance(0.1);
  ASSERT_EQ(listeners.size(), 3u);
  EXPECT_EQ(listeners[2]->parameters().port, std::optional<std::uint16_t>(51515));
}

// Creation failing is treated differently from a listener that fails while running: the status
// reports it and no retry is scheduled.
TEST_F(RemoteServerTest, ListenerThatCannotBeCreatedIsNotRetried) {
  fake.listenerFactory->creationError = platform::NetworkError{false, "Permission denied"};
  server->start();
  EXPECT_EQ(server->status(), "Failed to start server: Permission denied");
  // A minute of virtual time is far beyond the three seconds after which a running listener would
  // be replaced.
  fake.runtime.advance(60);
  EXPECT_EQ(fake.listenerFactory->attempts(), 1);
}

TEST_F(RemoteServerTest, ObserversHearAboutChanges) {
  int notifications = 0;
  const auto id = server->addObserver([&] { ++notifications; });
  server->start();
  fake.runtime.runUntilIdle();  // the first display list arrives
  // Startup may notify several times, so the later checks count from here rather than from zero.
  const int afterStart = notifications;
  EXPECT_GT(afterStart, 0);

  fake.listenerFactory->last()->reportReady(51515);
  fake.runtime.runUntilIdle();
  // The status and the port both change with this report, yet observers are called once.
  EXPECT_EQ(notifications, afterStart + 1);
  fake.listenerFactory->last()->reportReady(51515);  // nothing changed
  fake.runtime.runUntilIdle();
  EXPECT_EQ(notifications, afterStart + 1);

  server->removeObserver(id);
  // A change made after the observer was removed must leave the count as it was.
  server->setRemoteAccessEnabled(true);
  EXPECT_EQ(notifications, afterStart + 1);
}

// --- Pairing identity ------------------------------------------------------------------

constexpr const char* kStoredKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// The three answers a keychain read can give. notFound says that there is no item, while failed
// leaves open whether one exists, and the table below expects different handling for the two.
ReadResult found(std::string value) { return {Status::found, std::move(value)}; }
ReadResult notFound() { return {Status::notFound, {}}; }
ReadResult failed() { return {Status::failed, {}}; }

// One scripted history of an account and what the server must make of it.
struct KeychainCase {
  std::string name;
  // Two answers where the server reads a second time before it settles whether to write.
  std::vector<ReadResult> reads;  // answers, in order, for the account under test
  // Empty when the server has to make up a value. It can differ from the stored text, as with the
  // ID that is stored in lower case with dashes.
  std::optional<std::string> usedAsStored;  // the value the server ends up with, when kept
  // False together with a made-up value means that the server works with it but leaves the
  // keychain untouched.
  bool written;                             // a new value was written to the account
};

// The cases for one account, with the means to read the value in use from the server and to judge
// a new one.
struct KeychainAccountCase {
  const char* account;
  std::function<std::string(const RemoteServer&)> value;
  // A new value cannot be predicted, so the tests check its form, such as a length of 8 for the
  // code.
  std::function<bool(const std::string&)> isFreshValue;
  std::vector<KeychainCase> cases;
};

TEST_F(RemoteServerTest, KeychainLoadingTable) {
  // A missing item is created at once. For the code, an unusable first answer leads to a second
  // read, and a new code is written if that read finds an item: ABC twice writes, ABC then
  // notFound does not. The ID and the key are read once here; an invalid value is replaced in the
  // keychain, a failed read is not.
  const std::vector<KeychainAccountCase> table{
      {kCodeAccount,
       [](const RemoteServer& s) { return s.pairing().pairingCode(); },
       [](const std::string& v) { return v.size() == 8; },
       {
           {"eight characters, kept as stored", {found("abcd2345")}, "abcd2345", false},
           {"wrong length, item there", {found("ABC"), found("ABC")}, std::nullopt, true},
           {"wrong length, item gone on second read", {found("ABC"), notFound()}, std::nullopt, false},
           {"missing", {notFound()}, std::nullopt, true},
           {"read failed, item there", {failed(), found("ABCD2345")}, std::nullopt, true},
           {"read failed twice", {failed(), failed()}, std::nullopt, false},
       }},
      {kIDAccount,
       [](const RemoteServer& s) { return s.pairing().macID(); },
       [](const std::string& v) { return v.size() == 16; },
       {
           {"dashed lower case, normalised", {found("abcd-efgh-jkmn-pqrs")}, "ABCDEFGHJKMNPQRS", false},
           {"too short", {found("ABCD")}, std::nullopt, true},
           {"missing", {notFound()}, std::nullopt, true},
           {"read failed", {failed()}, std::nullopt, false},
       }},
      {kKeyAccount,
       [](const RemoteServer& s) { return s.pairing().relayKey(); },
       [](const std::string& v) { return protocol::isValidRelayKey(v); },
       {
           {"valid key, kept as stored", {found(kStoredKey)}, kStoredKey, false},
           {"31 bytes", {found("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg")}, std::nullopt, true},
           {"missing", {notFound()}, std::nullopt, true},
           {"read failed", {failed()}, std::nullopt, false},
       }},
  };

  for (const auto& account : table) {
    for (const auto& c : account.cases) {
      SCOPED_TRACE(std::string(account.account) + ": " + c.name);
      // A fresh server per case, because the identity from one start would otherwise carry over to
      // the next.
      HostFixture f;
      // Must come before start(), which is where the stored identity is read.
      f.fake.keychain->scriptReads(account.account, c.reads);
      f.server->start();

      const std::string value = account.value(*f.server);
      if (c.usedAsStored) {
        EXPECT_EQ(value, *c.usedAsStored);
      } else {
        EXPECT_TRUE(account.isFreshValue(value)) << value;
      }
      const auto writes = f.fake.keychain->writesTo(account.account);
      if (c.written) {
        // Exactly one write, and it must hold the value in use. Otherwise the next launch would
        // come up with another identity than the one phones have paired with.
        EXPECT_EQ(writes, std::vector<std::string>{value});
      } else {
        EXPECT_TRUE(writes.empty());
      }
    }
  }
}

TEST_F(RemoteServerTest, StoredIdentityIsUsedWithoutWrites) {
  fake.keychain->items = {{kCodeAccount, "ABCD2345"}, {kIDAccount, "ABCDEFGHJKMNPQRS"}, {kKeyAccount, kStoredKey}};
  server->start();
  EXPECT_EQ(server->pairing().pairingCode(), "ABCD2345");
  EXPECT_EQ(server->pairing().macID(), "ABCDEFGHJKMNPQRS");
  EXPECT_EQ(server->pairing().relayKey(), kStoredKey);
  // A complete and valid identity is left alone, so loading must not write it back.
  EXPECT_TRUE(fake.keychain->writes.empty());
}

TEST_F(RemoteServerTest, RotatePairingReplacesCodeAndKeyAndEveryChannel) {
  fake.keychain->items = {{kCodeAccount, "ABCD2345"}, {kIDAccount, "ABCDEFGHJKMNPQRS"}, {kKeyAccount, kStoredKey}};
  fake.settings->values["pallimo.remoteAccessEnabled"] = true;
  server->start();
  // Moves the server to a system-chosen port first, so that the check for port 51515 after the
  // rotation shows a real return to it.
  fake.listenerFactory->last()->reportFailed("in use");
  fake.runtime.runUntilIdle();  // now on a system-chosen port
  fake.listenerFactory->last()->reportReady(49321);
  fake.runtime.runUntilIdle();
  ASSERT_EQ(server->status(), "Ready · port 49321");
  auto control = connectAs(ChannelRole::control, "iPhone");
  auto video = connectAs(ChannelRole::video, "iPhone");

  server->rotatePairing();

  EXPECT_NE(server->pairing().pairingCode(), "ABCD2345");
  EXPECT_NE(server->pairing().relayKey(), kStoredKey);
  // The ID survives the rotation. The relay room is derived from it, so the room stays the same
  // while code and key change.
  EXPECT_EQ(server->pairing().macID(), "ABCDEFGHJKMNPQRS");
  EXPECT_EQ(fake.keychain->writesTo(kCodeAccount), std::vector<std::string>{server->pairing().pairingCode()});
  EXPECT_EQ(fake.keychain->writesTo(kKeyAccount), std::vector<std::string>{server->pairing().relayKey()});
  // The runtime has not run since the call, so rotatePairing() closes the channels itself. Phones
  // that paired with the old values must not stay connected.
  EXPECT_EQ(control->closeCalls(), 1);
  EXPECT_EQ(video->closeCalls(), 1);

  const auto& listeners = fake.listenerFactory->listeners();
  // One listener that failed, its replacement on the system's port, and the one made by the
  // rotation.
  ASSERT_EQ(listeners.size(), 3u);
  EXPECT_TRUE(listeners[1]->cancelled());
  EXPECT_EQ(listeners[2]->parameters().port, std::optional<std::uint16_t>(51515));
  // The new listener takes its key from the new code, so a phone that still holds the old code
  // comes with a different key.
  EXPECT_EQ(listeners[2]->parameters().presharedKey,
            transport::localChannelParameters(server->pairing().pairingCode()).presharedKey);
  // The relay gets the new key with the unchanged ID; with the old key it could not serve phones
  // paired from now on.
  EXPECT_EQ(server->relayConfiguration(), (RelayConfiguration{true, "ABCDEFGHJKMNPQRS", server->pairing().relayKey()}));
  // The old listener's ready line is gone with it; the new one brings its own.
  EXPECT_EQ(server->status(), "Starting…");
  listeners[2]->reportReady(51515);
  fake.runtime.runUntilIdle();
  EXPECT_EQ(server->status(), "Ready · port 51515");

  fake.runtime.runUntilIdle();
  // Closed sessions must leave the list too, or their rows would remain after the phones are gone.
  EXPECT_TRUE(server->sessions().empty());
  EXPECT_TRUE(server->connectedClients().empty());
}

TEST_F(RemoteServerTest, RemoteAccessSwitchIsStoredAppliedAndShapesThePairingText) {
  // The code is stored in lower case and appears that way in the pairing text below, so it is not
  // normalised as the ID is.
  fake.keychain->items = {{kCodeAccount, "abcd2345"}, {kIDAccount, "ABCDEFGHJKMNPQRS"}, {kKeyAccount, kStoredKey}};
  fake.settings->values["pallimo.remoteAccessEnabled"] = true;
  fake.hostInfo->name = "Ada's Laptop";
  server->start();
  EXPECT_TRUE(fake.settings->writes.empty());  // reading the switch does not write it
  EXPECT_EQ(server->relayConfiguration(), (RelayConfiguration{true, "ABCDEFGHJKMNPQRS", kStoredKey}));

  // The host is empty because the fake machine has no network interfaces in this test; the port is
  // the fixed one, as no listener has reported another.
  protocol::PairingPayload payload{"Ada's Laptop", std::nullopt, 51515, "abcd2345", "ABCDEFGHJKMNPQRS",
                                   std::string(kStoredKey)};
  EXPECT_EQ(server->pairingPayloadText(), protocol::pairingURL(payload));
  EXPECT_NE(server->pairingPayloadText().find("&k="), std::string::npos);

  server->setRemoteAccessEnabled(false);
  // A single write for the switch, which also shows that nothing else is stored along with it.
  ASSERT_EQ(fake.settings->writes.size(), 1u);
  EXPECT_EQ(fake.settings->writes[0].first, "pallimo.remoteAccessEnabled");
  EXPECT_EQ(fake.settings->writes[0].second, platform::fake::FakeSettingsStore::Value(false));
  // With the switch off the relay gets a default configuration, so neither the ID nor the key is
  // handed on, although both stay in the keychain.
  EXPECT_EQ(server->relayConfiguration(), RelayConfiguration{});
  payload.macID.reset();
  payload.relayKey.reset();
  EXPECT_EQ(server->pairingPayloadText(), protocol::pairingURL(payload));
  EXPECT_EQ(server->pairingPayloadText().find("id="), std::string::npos);
  // Searched without the ampersand, so the key would be found at any place in the text.
  EXPECT_EQ(server->pairingPayloadText().find("k="), std::string::npos);
}

TEST_F(RemoteServerTest, WithRemoteAccessOnTheRelayBridgeServesPhonesAsSessions) {
  fake.keychain->items = {{kCodeAccount, "ABCD2345"}, {kIDAccount, "ABCDEFGHJKMNPQRS"}, {kKeyAccount, kStoredKey}};
  fake.settings->values["pallimo.remoteAccessEnabled"] = true;
  fake.settings->values["pallimo.relayBaseURL"] = std::string("http://relay.test:8080");
  server->start();
  fake.runtime.runUntilIdle();
  // The only socket so far is the control connection, opened because remote access was on at
  // start().
  auto control = fake.webSockets->last();
  ASSERT_TRUE(control);
  // The http base address turns into ws with its port kept, and the path holds the room derived
  // from the ID rather than the ID itself.
  EXPECT_EQ(control->request.url, "ws://relay.test:8080/ws/mac/" + protocol::roomID("ABCDEFGHJKMNPQRS"));
  EXPECT_EQ(server->relayState(), transport::relay::RelayConnectionState::connecting());
  control->open();
  fake.runtime.runUntilIdle();
  EXPECT_EQ(server->relayState(), transport::relay::RelayConnectionState::connected());

  // The relay asks for a session; the phone's hello gets a welcome with the
  // remote ID but never the relay key, and the row says it is remote.
  control->deliverText(R"({"type":"open","sid":"S0123456789","role":"control"})");
  fake.runtime.runUntilIdle();
  ASSERT_EQ(server->sessions().size(), 1u);
  // The open message makes the server create a second socket for this one phone, while the control
  // socket stays up for further requests.
  auto session = fake.webSockets->last();
  ASSERT_NE(session, control);
  session->deliverText(R"({"type":"ready"})");
  fake.runtime.runUntilIdle();
  // The phone's end of the encryption, built from the paired ID and key together with the session
  // ID and role that the relay announced above.
  transport::relay::RelayCipher phone(*fake.crypto, "ABCDEFGHJKMNPQRS", kStoredKey, "S0123456789",
                                      ChannelRole::control, false);
  const auto hello = *protocol::encodeClientMessage(client::Hello{ChannelRole::control, "Away Phone", 4});
  // Sealing returns either a frame or an error; std::get throws on an error, so a failure ends the
  // test here.
  session->deliverBinary(std::get<base::SharedBuffer>(
      phone.seal(1, std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()))));
  fake.runtime.runUntilIdle();
  ASSERT_FALSE(session->sentBinaries.empty());
  // The first frame sent back must open with the phone's cipher and hold the welcome, which shows
  // that both ends derived matching keys.
  auto first = phone.open(session->sentBinaries[0].span());
  ASSERT_TRUE(std::holds_alternative<transport::relay::OpenedFrame>(first));
  auto welcome = protocol::decodeServerMessage(std::get<transport::relay::OpenedFrame>(first).payload.text());
  ASSERT_TRUE(welcome && std::holds_alternative<server::Welcome>(*welcome));
  EXPECT_EQ(std::get<server::Welcome>(*welcome).macID, std::optional<std::string>("ABCDEFGHJKMNPQRS"));
  EXPECT_EQ(std::get<server::Welcome>(*welcome).relayKey, std::nullopt);
  ASSERT_EQ(server->connectedClients().size(), 1u);
  EXPECT_TRUE(server->connectedClients()[0].isRemote);

  // Switching remote access off closes the control socket, not the session.
  server->setRemoteAccessEnabled(false);
  fake.runtime.runUntilIdle();
  EXPECT_TRUE(control->cancelled);
  EXPECT_FALSE(session->cancelled);
  // The state describes the control connection alone, so it reads disabled while the phone's own
  // session goes on.
  EXPECT_EQ(server->relayState(), transport::relay::RelayConnectionState::disabled());
}

}  // namespace
}  // namespace corvane::host
