// The application switcher as a user sees it: corvane-helper on a private
// Xvfb managed by Openbox, two small X programs with desktop entries and
// theme icons in private application folders, and corvane-phone session
// listing, activating, quitting and launching them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "helper_process.hpp"
#include "platform/linux/x11/virtual_display.hpp"
#include "protocol/json_codec.hpp"
#include "support/private_openbox.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HelperProcess;
namespace client = protocol::client;
namespace server = protocol::server;
namespace fs = std::filesystem;

// Used two ways: started directly by the fixture, and written into each desktop entry's Exec line
// so that the helper can launch the same program.
const std::string kClient = std::string(CORVANE_BINARY_DIR) + "/tests/corvane-test-window";

// Each test gets its own display, window manager, clients, helper and phone. Start-up runs in that
// order because each step needs the one before; when a step is skipped or fails, the later
// pointers stay null.
class AppsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(testing::helperExecutable().c_str(), X_OK) != 0 ||
        ::access(testing::phoneExecutable().c_str(), X_OK) != 0 || ::access(kClient.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "build corvane-helper, corvane-phone and corvane-test-window first";
    }
    std::string error;
    display = platform::x11::VirtualDisplay::start({}, &error);
    if (!display) GTEST_SKIP() << "no virtual display: " << error;
    openbox = std::make_unique<testing::PrivateOpenbox>(display->name());
    if (!openbox->available()) GTEST_SKIP() << openbox->reason();

    // The helper's system application folder: two entries and their icons.
    char pattern[] = "/tmp/corvane-apps-e2e-XXXXXX";
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable array.
    // dataDir is set only after success, and TearDown removes nothing while it is empty.
    ASSERT_TRUE(::mkdtemp(pattern));
    dataDir = pattern;
    applications = dataDir + "/applications";
    const std::string icons = dataDir + "/icons/hicolor/scalable/apps";
    fs::create_directories(applications);
    fs::create_directories(icons);
    std::ofstream(dataDir + "/icons/hicolor/index.theme")
        << "[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n\n[scalable/apps]\nSize=48\nType=Scalable\n";
    // Declaring the loop variable as a std::string makes the comparison below compare text, not
    // pointers. The lower-case id serves as window class, entry file name and icon name, and it is
    // the identifier the test sends to activate or quit the program.
    for (const std::string name : {"Alpha", "Beta"}) {
      const std::string id = name == "Alpha" ? "alpha" : "beta";
      std::ofstream(icons + "/" + id + ".svg") << R"(<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48">)"
                                               << R"(<circle cx="24" cy="24" r="20" fill="#3366cc"/></svg>)";
      std::ofstream(applications + "/" + id + ".desktop") << "[Desktop Entry]\nType=Application\nName=" << name
                                                          << "\nExec=" << kClient << " --class " << id << " " << name
                                                          << "\nIcon=" << id << "\n";
    }
    // Alpha starts minimised and Beta opens after it, so Beta holds the focus: the greeting is
    // expected to read "Alpha", "Beta*". Both windows are up before the helper starts.
    alpha = startClient({"--class", "alpha", "Alpha", "--minimised"});
    beta = startClient({"--class", "beta", "Beta", "--geometry", "600", "100", "400", "300"});

    helper = std::make_unique<HelperProcess>(
        std::string(), std::vector<std::string>{"DISPLAY=" + display->name(), "XDG_DATA_DIRS=" + dataDir});
    const auto url = helper->waitForPairingURL();
    ASSERT_TRUE(url) << "helper printed no pairing URL";
    phone = testing::startPhone(*url, {"session", "--name", "Apps E2E", "--linger", "1"});
  }

  // Also runs after a skip or a failed assertion in SetUp, hence the null checks. The phone ends
  // its session first, then the helper stops while its display still exists; the display itself
  // goes last, with the fixture's members.
  void TearDown() override {
    if (phone) {
      phone->closeStdin();
      phone->wait(10s);
    }
    if (helper) {
      EXPECT_EQ(helper->stop(), 0);
    }
    alpha.reset();
    beta.reset();
    launched.reset();
    std::error_code ignored;
    if (!dataDir.empty()) fs::remove_all(dataDir, ignored);
  }

  // Callers pass only the arguments; the program path is put in front here. EXPECT is used because
  // gtest's fatal assertions cannot return from a function with a result.
  std::unique_ptr<ChildProcess> startClient(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), kClient);
    auto process = std::make_unique<ChildProcess>(arguments, std::vector<std::string>{"DISPLAY=" + display->name()});
    // It says so once its window is up.
    EXPECT_TRUE(process->readLine(30s));
    return process;
  }

  // Sends one message as one line of JSON. A failed ASSERT leaves only this function, so the test
  // body carries on to its next wait.
  void send(const protocol::ClientMessage& message) {
    auto line = protocol::encodeClientMessage(message);
    ASSERT_TRUE(line);
    ASSERT_TRUE(phone->writeAll(*line + "\n"));
  }

  // Reads the phone's messages until one satisfies `wanted`; ends when the
  // phone falls silent. Every case read is kept in `cases`.
  std::optional<protocol::ServerMessage> waitFor(const std::function<bool(const protocol::ServerMessage&)>& wanted) {
    // The 15 s apply to each line, not to the whole wait. Messages that don't match are consumed,
    // so a later wait cannot find them: waits must follow the order in which the messages arrive.
    while (auto line = phone->readLine(15s)) {
      auto message = protocol::decodeServerMessage(*line);
      if (!message) continue;
      // Recorded before the check, so the message that ends a wait is the last entry.
      cases.emplace_back(protocol::caseName(*message));
      if (wanted(*message)) return std::optional<protocol::ServerMessage>(std::move(*message));
    }
    return std::nullopt;
  }

  // Marks the active application with a star, so one comparison covers names, order and focus:
  // Alpha behind an active Beta gives "Alpha", "Beta*".
  static std::vector<std::string> names(const std::vector<protocol::AppInfo>& apps) {
    std::vector<std::string> out;
    for (const auto& app : apps) out.push_back(app.name + (app.isActive ? "*" : ""));
    return out;
  }

  std::optional<server::Apps> waitForApps(const std::function<bool(const server::Apps&)>& wanted) {
    auto message = waitFor([&](const protocol::ServerMessage& m) {
      const auto* apps = std::get_if<server::Apps>(&m);
      return apps && wanted(*apps);
    });
    if (!message) return std::nullopt;
    return std::get<server::Apps>(*message);
  }

  // Members are destroyed in reverse order, so the display, declared first, outlives everything
  // that draws on it.
  std::unique_ptr<platform::x11::VirtualDisplay> display;
  std::unique_ptr<testing::PrivateOpenbox> openbox;
  std::string dataDir;
  std::string applications;
  std::unique_ptr<ChildProcess> alpha, beta, launched;
  std::unique_ptr<HelperProcess> helper;
  std::unique_ptr<ChildProcess> phone;
  std::vector<std::string> cases;
};

TEST_F(AppsE2ETest, ListsSwitchesQuitsAndLaunchesApplications) {
  // The greeting ends with the front application and the running ones.
  const auto greeting = waitForApps([](const server::Apps&) { return true; });
  ASSERT_TRUE(greeting) << phone->drainStderr();
  // Guards the iterator arithmetic below, which needs at least three entries. Only the last three
  // are compared, so earlier greeting messages are free to vary.
  ASSERT_GE(cases.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(cases.end() - 3, cases.end()),
            (std::vector<std::string>{"inputSources", "frontApp", "apps"}));
  EXPECT_EQ(names(greeting->running), (std::vector<std::string>{"Alpha", "Beta*"}));
  EXPECT_FALSE(greeting->installed);
  for (const auto& app : greeting->running) {
    ASSERT_TRUE(app.icon) << app.name;
    // The checks read a PNG header: "P" is its second byte, and width and height are big-endian
    // numbers in bytes 16 to 19 and 20 to 23. Index 19 and 23 are their lowest bytes, so 24 bytes
    // must be there.
    ASSERT_GE(app.icon->size(), 24u);
    EXPECT_EQ(app.icon->at(1), 'P');
    EXPECT_EQ((*app.icon)[19], 128) << "128 pixels wide";
    EXPECT_EQ((*app.icon)[23], 128) << "128 pixels high";
  }

  // Switching to the minimised application brings it forward.
  send(client::ActivateApp{"alpha"});
  const auto front = waitFor([](const protocol::ServerMessage& m) {
    const auto* f = std::get_if<server::FrontApp>(&m);
    return f && f->info.name == "Alpha";
  });
  ASSERT_TRUE(front) << phone->drainStderr();
  EXPECT_EQ(std::get<server::FrontApp>(*front).info.bundleID, "alpha");
  // The list with the moved star has to come after the frontApp message, since the wait above has
  // consumed everything before it.
  ASSERT_TRUE(waitForApps([](const server::Apps& apps) { return names(apps.running) == std::vector<std::string>{"Alpha*", "Beta"}; }));

  // The installed applications, sorted by name.
  send(client::RequestApps{true});
  // Lists without the installed part may arrive in between; only one that carries it answers the
  // request.
  const auto all = waitForApps([](const server::Apps& apps) { return apps.installed.has_value(); });
  ASSERT_TRUE(all);
  EXPECT_EQ(names(*all->installed), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(all->installed->at(1).path, applications + "/beta.desktop");

  // Quitting closes its window politely; the program exits.
  send(client::QuitApp{"beta"});
  // A timeout yields no value and fails the comparison just as a non-zero exit code does.
  EXPECT_EQ(beta->wait(30s), 0);
  ASSERT_TRUE(waitForApps([](const server::Apps& apps) { return names(apps.running) == std::vector<std::string>{"Alpha*"}; }));

  // Launching starts it again from its entry.
  send(client::LaunchApp{applications + "/beta.desktop"});
  // The size is tested first so that index 1 exists. Focus is left open here, as no star is
  // compared.
  ASSERT_TRUE(waitForApps([](const server::Apps& apps) {
    return apps.running.size() == 2 && apps.running[1].name == "Beta";
  })) << phone->drainStderr();
  // The launched program is nobody's child here: it is closed through the
  // helper like any other.
  send(client::QuitApp{"beta"});
  ASSERT_TRUE(waitForApps([](const server::Apps& apps) { return apps.running.size() == 1; }));
}

}  // namespace
}  // namespace corvane
