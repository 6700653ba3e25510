// FrontAppMonitor on the fake workspace: what counts as a new front
// application and how it is named.

#include "context/front_app_monitor.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_environment.hpp"

namespace corvane::context {
namespace {

using platform::RunningApplicationInfo;
using platform::WorkspaceEvent;

// Each case starts a monitor with Terminal in front, emits one activation through the fake
// workspace and checks two results: what the callback heard and what current() returns. A reported
// application has to appear in both; otherwise no callback may come and Terminal stays current.
// The last test covers a start with nothing in front and the release of the observer.
struct ActivationCase {
  const char* name;
  RunningApplicationInfo activated;
  std::optional<protocol::FrontAppInfo> reported;  // nullopt: nothing reported
};

class FrontAppMonitorTest : public ::testing::TestWithParam<ActivationCase> {
 protected:
  // The front application and the callback are set before start(), which takes the application
  // already in front as the current value. A report made by start() itself would land in reports
  // and break the parameterized cases.
  void SetUp() override {
    fake.applications->ownProcessID = 99;
    fake.applications->front = RunningApplicationInfo{10, "Terminal", "org.example.Terminal", "/a/t.desktop", true};
    monitor = std::make_shared<FrontAppMonitor>(fake.applications);
    monitor->onChange = [this](const protocol::FrontAppInfo& info) { reports.push_back(info); };
    monitor->start();
  }

  platform::fake::FakeEnvironment fake;
  std::shared_ptr<FrontAppMonitor> monitor;
  std::vector<protocol::FrontAppInfo> reports;
};

TEST_P(FrontAppMonitorTest, ReportsOnlyANewRegularApplicationOfAnotherProcess) {
  const protocol::FrontAppInfo initial{"Terminal", "org.example.Terminal"};
  ASSERT_EQ(monitor->current(), initial);
  fake.applications->emit(WorkspaceEvent::Kind::activated, GetParam().activated);
  if (GetParam().reported) {
    // Comparing the whole vector also rules out a second report for one activation.
    EXPECT_EQ(reports, (std::vector<protocol::FrontAppInfo>{*GetParam().reported}));
    EXPECT_EQ(monitor->current(), GetParam().reported);
  } else {
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(monitor->current(), initial);
  }
}

// Identity is the pair of name and identifier: process 13 with another file is still Terminal and
// goes unreported, while process 12 without an identifier is new. A missing name comes from the
// file, without directory and .desktop but with inner dots kept, and becomes App when there is no
// file either. Process 99 matches ownProcessID.
INSTANTIATE_TEST_SUITE_P(
    Activations, FrontAppMonitorTest,
    ::testing::Values(
        ActivationCase{"AnotherApplication", {11, "Editor", "org.example.Editor", "/a/e.desktop", true},
                       protocol::FrontAppInfo{"Editor", "org.example.Editor"}},
        ActivationCase{"SameNameWithoutIdentifier", {12, "Terminal", std::nullopt, std::nullopt, true},
                       protocol::FrontAppInfo{"Terminal", std::nullopt}},
        ActivationCase{"NamelessNamedAfterItsFile", {11, "", "org.example.Editor", "/a/org.example.Editor.desktop", true},
                       protocol::FrontAppInfo{"org.example.Editor", "org.example.Editor"}},
        ActivationCase{"NamelessWithoutAFile", {11, "", std::nullopt, std::nullopt, true},
                       protocol::FrontAppInfo{"App", std::nullopt}},
        ActivationCase{"TheSameApplicationAgain", {13, "Terminal", "org.example.Terminal", "/b/t.desktop", true},
                       std::nullopt},
        ActivationCase{"NotRegular", {14, "Dock", "org.example.Dock", "/a/d.desktop", false}, std::nullopt},
        ActivationCase{"TheHelperItself", {99, "Corvane Helper", "corvane-helper", "/a/c.desktop", true},
                       std::nullopt}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(FrontAppMonitorStart, WithoutAFrontApplicationThereIsNoCurrentValue) {
  platform::fake::FakeEnvironment fake;
  auto monitor = std::make_shared<FrontAppMonitor>(fake.applications);
  monitor->start();
  EXPECT_FALSE(monitor->current());
  // This drops the test's only reference, so the count can reach zero only if the observer
  // registration does not keep the monitor alive.
  monitor.reset();
  EXPECT_EQ(fake.applications->observerCount(), 0u);
}

}  // namespace
}  // namespace corvane::context
