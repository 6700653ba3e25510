// Revealing a file on a private session bus: the FileManager1 ShowItems call
// goes out with the file's URI (seen by dbus-monitor), and with no file
// manager to take it the file's folder is opened with xdg-open, started
// directly, never through a shell.

#include "platform/linux/desktop/file_manager_revealer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "integration/child_process.cpp"  // NOLINT(bugprone-suspicious-include)
#include "platform/fake/fake_process_runner.hpp"

namespace corvane::platform::desktop {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ChildProcess;

// Sets an environment variable for the test's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FileManagerRevealerTest, CallsShowItemsWithTheFileURIThenFallsBackToItsFolder) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access("/usr/bin/dbus-monitor", X_OK) != 0) {
    GTEST_SKIP() << "dbus-daemon and dbus-monitor are needed";
  }
  ChildProcess bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
  const auto address = bus.readLine(10s);
  ASSERT_TRUE(address && !address->empty()) << "no private bus: " << bus.drainStderr();
  ScopedEnv busAddress("DBUS_SESSION_BUS_ADDRESS", *address);

  ChildProcess monitor({"/usr/bin/dbus-monitor", "--address", *address, "interface='org.freedesktop.FileManager1'"});
  // The monitor is listening once it reports its own name.
  bool listening = false;
  while (auto line = monitor.readLine(10s)) {
    if (line->find("NameLost") != std::string::npos || line->find("NameAcquired") != std::string::npos) {
      listening = true;
      break;
    }
  }
  ASSERT_TRUE(listening) << monitor.drainStderr();
  while (monitor.readLine(300ms)) {
  }

  auto runner = std::make_shared<fake::FakeProcessRunner>();
  FileManagerRevealer revealer(runner, "/bin/true");
  revealer.reveal("/home/someone/My Files/report; rm -rf ~.pdf", false);

  bool sawCall = false, sawURI = false;
  std::string seen;
  while (auto line = monitor.readLine(5s)) {
    seen += *line + "\n";
    if (line->find("member=ShowItems") != std::string::npos) sawCall = true;
    if (line->find("file:///home/someone/My%20Files/report%3B%20rm%20-rf%20~.pdf") != std::string::npos) {
      sawURI = true;
      break;
    }
  }
  EXPECT_TRUE(sawCall);
  EXPECT_TRUE(sawURI) << seen;
  // Nobody owns the name: the folder is opened instead, as one argument.
  ASSERT_EQ(runner->launched.size(), 1u);
  EXPECT_EQ(runner->launched[0], (ToolCommand{"/bin/true", {"/home/someone/My Files"}}));
  monitor.signal(SIGTERM);
  bus.signal(SIGTERM);
}

TEST(FileManagerRevealerTest, WithoutASessionBusAFolderIsOpenedItself) {
  const auto empty = std::filesystem::temp_directory_path() / ("corvane-no-bus-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  ScopedEnv noAddress("DBUS_SESSION_BUS_ADDRESS", "");
  ScopedEnv noRuntime("XDG_RUNTIME_DIR", empty.string());
  auto runner = std::make_shared<fake::FakeProcessRunner>();
  FileManagerRevealer revealer(runner, "/bin/true");
  revealer.reveal("/home/someone/Documents", true);
  revealer.reveal("relative/path", false);
  ASSERT_EQ(runner->launched.size(), 1u);
  EXPECT_EQ(runner->launched[0], (ToolCommand{"/bin/true", {"/home/someone/Documents"}}));
  std::filesystem::remove_all(empty);
}

}  // namespace
}  // namespace corvane::platform::desktop
