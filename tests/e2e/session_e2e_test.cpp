// The helper and the reference phone client as a user runs them: start
// corvane-helper with isolated state, read its pairing URL, talk to it with
// corvane-phone session.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "helper_process.hpp"
#include "protocol/json_codec.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HelperProcess;
using testing::startPhone;

std::string caseOf(const std::string& line) {
  auto message = protocol::decodeServerMessage(line);
  return message ? std::string(protocol::caseName(*message)) : "<" + line + ">";
}

// The URL with another pairing code in it.
std::string withCode(const std::string& url, const std::string& code) {
  return std::regex_replace(url, std::regex("code=[^&]*"), "code=" + code);
}

class SessionE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(testing::helperExecutable().c_str(), X_OK) != 0 ||
        ::access(testing::phoneExecutable().c_str(), X_OK) != 0) {
      GTEST_SKIP() << "build corvane-helper and corvane-phone first";
    }
  }
};

TEST_F(SessionE2ETest, WelcomeStateMessagesPingAndUndecodableLines) {
  HelperProcess helper;
  const auto url = helper.waitForPairingURL();
  ASSERT_TRUE(url) << "helper printed no pairing URL";
  EXPECT_EQ(url->rfind("pallimo://pair?name=", 0), 0u) << *url;

  auto phone = startPhone(*url, {"session", "--name", "E2E Phone", "--linger", "1"});
  ASSERT_TRUE(phone->writeAll("{\"ping\":{}}\nthis is not JSON\n{\"ping\":{}}\n"));
  phone->closeStdin();
  std::vector<std::string> lines;
  while (auto line = phone->readLine(15s)) lines.push_back(*line);
  EXPECT_EQ(phone->wait(10s), 0) << phone->drainStderr();

  ASSERT_FALSE(lines.empty()) << phone->drainStderr();
  auto welcome = protocol::decodeServerMessage(lines[0]);
  ASSERT_TRUE(welcome && std::holds_alternative<protocol::server::Welcome>(*welcome)) << lines[0];
  const auto& hello = std::get<protocol::server::Welcome>(*welcome);
  EXPECT_EQ(hello.protocolVersion, 4);
  // Remote access is off: no identity in the welcome.
  EXPECT_EQ(lines[0].find("\"macID\""), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("\"relayKey\""), std::string::npos) << lines[0];

  std::vector<std::string> cases;
  for (const auto& line : lines) cases.push_back(caseOf(line));
  ASSERT_GE(cases.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(cases.begin(), cases.begin() + 5),
            (std::vector<std::string>{"welcome", "displays", "systemStatus", "cursor", "inputSources"}));
  // No window manager runs here, so no front application; the running
  // applications follow once listed (a pong may come first).
  EXPECT_EQ(std::count(cases.begin(), cases.end(), "frontApp"), 0);
  EXPECT_EQ(std::count(cases.begin(), cases.end(), "apps"), 1);
  // Both pings answered: the line that was not JSON was dropped and the
  // session went on.
  EXPECT_EQ(std::count(cases.begin(), cases.end(), "pong"), 2) << ::testing::PrintToString(cases);

  EXPECT_TRUE(helper.waitForLine("Connected phones: E2E Phone"));
  EXPECT_EQ(helper.stop(), 0);
}

TEST_F(SessionE2ETest, AnotherCodeIsRejectedAndABrokenURLRefused) {
  HelperProcess helper;
  const auto url = helper.waitForPairingURL();
  ASSERT_TRUE(url);

  auto wrong = startPhone(withCode(*url, "WRNGC0DE"), {"session"});
  wrong->closeStdin();
  EXPECT_EQ(wrong->wait(15s), 3);
  EXPECT_NE(wrong->drainStderr().find("pairing code rejected"), std::string::npos);

  for (const std::string& broken : {std::regex_replace(*url, std::regex("code=[^&]*&?"), ""),
                                    std::regex_replace(*url, std::regex("port=[^&]*&?"), ""), std::string("http://x")}) {
    ChildProcess phone({testing::phoneExecutable(), "--url", broken, "session"});
    phone.closeStdin();
    EXPECT_EQ(phone.wait(10s), 2) << broken;
    EXPECT_NE(phone.drainStderr().find("invalid pairing URL"), std::string::npos) << broken;
  }
}

TEST_F(SessionE2ETest, RotationClosesSessionsAndRetiresTheOldCode) {
  HelperProcess helper;
  const auto oldURL = helper.waitForPairingURL();
  ASSERT_TRUE(oldURL);

  // A phone connected before the rotation (stdin kept open).
  auto connected = startPhone(*oldURL, {"session", "--name", "Before"});
  auto first = connected->readLine(15s);
  ASSERT_TRUE(first) << connected->drainStderr();
  EXPECT_EQ(caseOf(*first), "welcome");

  helper.rotatePairing();
  const auto newURL = helper.waitForPairingURL();
  ASSERT_TRUE(newURL);
  EXPECT_NE(*newURL, *oldURL);

  // Its channel was closed by the helper.
  EXPECT_TRUE(connected->wait(10s).has_value());

  // A phone that still holds the old code, at the listener's current port
  // (which may differ from the old one when other helpers hold 51515).
  const auto codeOf = [](const std::string& url) {
    const auto start = url.find("code=") + 5;
    return url.substr(start, url.find('&', start) - start);
  };
  std::string staleURL = *newURL;
  const auto codeAt = staleURL.find("code=") + 5;
  staleURL.replace(codeAt, codeOf(*newURL).size(), codeOf(*oldURL));
  auto stale = startPhone(staleURL, {"session"});
  stale->closeStdin();
  EXPECT_EQ(stale->wait(15s), 3);
  EXPECT_NE(stale->drainStderr().find("pairing code rejected"), std::string::npos);

  auto fresh = startPhone(*newURL, {"session"});
  auto line = fresh->readLine(15s);
  ASSERT_TRUE(line) << fresh->drainStderr();
  EXPECT_EQ(caseOf(*line), "welcome");
  fresh->closeStdin();
  EXPECT_EQ(fresh->wait(10s), 0);
}

TEST_F(SessionE2ETest, PairingSurvivesARestart) {
  std::string home;
  std::string firstURL;
  {
    HelperProcess helper;
    auto url = helper.waitForPairingURL();
    ASSERT_TRUE(url);
    firstURL = *url;
    home = helper.home();
    helper.keepHome();
    EXPECT_EQ(helper.stop(), 0);
  }
  HelperProcess again(home);
  auto url = again.waitForPairingURL();
  ASSERT_TRUE(url);
  std::smatch first, second;
  ASSERT_TRUE(std::regex_search(firstURL, first, std::regex("code=([^&]*)")));
  ASSERT_TRUE(std::regex_search(*url, second, std::regex("code=([^&]*)")));
  EXPECT_EQ(first[1].str(), second[1].str());
  again.stop();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
}

}  // namespace
}  // namespace corvane
