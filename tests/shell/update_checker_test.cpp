// The update checker's rules on virtual time with a scripted feed: what each
// manifest or failure does to the status, the daily schedule, the transient
// "Up to date" and failure texts, the newer-client banner and "Later".

#include "shell/update_checker.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/manual_runtime.hpp"
#include "platform/fake/fake_http_fetcher.hpp"
#include "platform/fake/fake_settings_store.hpp"
#include "platform/fake/fake_workspace.hpp"

namespace corvane::shell {
namespace {

using Kind = UpdateStatus::Kind;

// The feed used when the settings do not override it.
constexpr const char* kFeed = "https://feed.test/helper.json";
// Opened when no update is known, and used as the download link when a manifest gives no usable
// https address.
constexpr const char* kProductPage = "https://corvane.test/helper";

// Holds a checker whose clock, network, browser and settings are all under the test's control. A
// check stays in flight until answer or failFetch ends it, and time passes only through
// runtime.advance, so waits of hours cost nothing.
class UpdateCheckerTest : public ::testing::Test {
 protected:
  // Replaces the current checker, so a test can call it again after SetUp for another version. The
  // fakes and the change count carry over.
  void make(std::string version = "1.9", std::int64_t build = 7) {
    checker = std::make_shared<UpdateChecker>(runtime, fetcher, workspace, settings,
                                              UpdateCheckerConfig{version, build, kFeed, kProductPage});
    checker->onChange = [this] { ++changes; };
  }
  void SetUp() override { make(); }

  // Answers the request in flight and lets the result land.
  void answer(int status, const std::string& body) {
    // A failed ASSERT in a helper leaves only the helper, and the calling test goes on. It fails
    // here when no request is waiting.
    ASSERT_TRUE(fetcher->answer(status, body));
    runtime.runUntilIdle();
  }
  void failFetch() {
    ASSERT_TRUE(fetcher->fail());
    runtime.runUntilIdle();
  }

  // Declared before the checker, and members are destroyed in reverse order, so the clock outlives
  // the checker that was given it.
  base::ManualRuntime runtime;
  std::shared_ptr<platform::fake::FakeHttpFetcher> fetcher = std::make_shared<platform::fake::FakeHttpFetcher>();
  std::shared_ptr<platform::fake::FakeWorkspace> workspace = std::make_shared<platform::fake::FakeWorkspace>();
  std::shared_ptr<platform::fake::FakeSettingsStore> settings = std::make_shared<platform::fake::FakeSettingsStore>();
  std::shared_ptr<UpdateChecker> checker;
  int changes = 0;
};

// --- One check: the feed's answer and what the status becomes ---------------

struct CheckCase {
  // Used as the test name suffix, so it must be unique and made of letters, digits or underscores.
  std::string name;
  std::string currentVersion;
  std::int64_t currentBuild;
  bool userInitiated;
  bool newerClientFirst;             // a phone with protocol 5 was seen before
  std::optional<int> httpStatus;     // nullopt: the network failed
  std::string body;
  // The status right after the answer; afterFourSeconds is the status once the display time of a
  // passing message is over.
  Kind expected;
  std::optional<std::string> version;  // of updateAvailable
  std::optional<std::string> notes;
  std::string downloadURL;
  bool causedByNewerClient;
  Kind afterFourSeconds;
};

// GoogleTest calls this to describe a parameter, so a failure shows the case name and not a dump
// of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class UpdateCheckerRuleTest : public UpdateCheckerTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(UpdateCheckerRuleTest, StatusFollowsTheFeed) {
  const CheckCase& c = GetParam();
  // The checker from SetUp has a fixed version, so it is replaced before anything is started.
  make(c.currentVersion, c.currentBuild);
  if (c.newerClientFirst) {
    // The notice starts a check of its own. Failing that one leaves the placeholder update in
    // place and makes the check below the second request.
    checker->handleNewerClientProtocol(5);
    failFetch();  // the check the notice starts finds no network
  }
  checker->checkNow(c.userInitiated);
  // Before the answer, only a user's check shows progress. A background check leaves the earlier
  // status alone, which is the banner after a notice and idle otherwise.
  EXPECT_EQ(checker->status().kind, c.userInitiated ? Kind::checking
                                    : c.newerClientFirst ? Kind::updateAvailable
                                                         : Kind::idle);
  ASSERT_EQ(fetcher->requests.size(), c.newerClientFirst ? 2u : 1u);
  EXPECT_EQ(fetcher->requests.back().url, kFeed);
  EXPECT_EQ(fetcher->requests.back().timeoutSeconds, 8.0);
  if (c.httpStatus) {
    answer(*c.httpStatus, c.body);
  } else {
    failFetch();
  }

  const UpdateStatus& status = checker->status();
  EXPECT_EQ(status.kind, c.expected);
  // The update details have a meaning only in this state, so the other cases leave their expected
  // values empty.
  if (c.expected == Kind::updateAvailable) {
    EXPECT_EQ(status.update.version, c.version);
    EXPECT_EQ(status.update.notes, c.notes);
    EXPECT_EQ(status.update.downloadURL, c.downloadURL);
    EXPECT_EQ(status.update.causedByNewerClient, c.causedByNewerClient);
  }
  if (c.expected == Kind::failed) {
    EXPECT_EQ(status.message, "Couldn't check for updates.");
  }
  // The two steps reach 3.9 s and 4.1 s, on either side of the limit. An available update stays,
  // while "Up to date" and a failure return to idle.
  runtime.advance(3.9);
  EXPECT_EQ(checker->status().kind, c.expected) << "the outcome shows for 4 s";
  runtime.advance(0.2);
  EXPECT_EQ(checker->status().kind, c.afterFourSeconds);
}

// Stands in for release notes after a notice from a newer client; notes from a newer manifest take
// precedence over it, as the last case shows.
const std::string kNewerNotes = "Your iPhone is running a newer version of Corvane.";

// Versions are compared first and builds only break a tie: build 99 of an older version loses,
// while build 8 beats 7 at the same version. A version with spaces around it is compared trimmed
// but reported unchanged. Status 204 counts as success, a 404 fails even when its body holds a
// higher version, and a build given as text spoils the whole manifest.
INSTANTIATE_TEST_SUITE_P(
    Rules, UpdateCheckerRuleTest,
    ::testing::Values(
        CheckCase{"MinorTenIsNewerThanNine", "1.9", 7, false, false, 200,
                  R"({"version":"1.10","downloadURL":"https://dl.test/h.deb","releaseNotes":"Faster"})",
                  Kind::updateAvailable, "1.10", "Faster", "https://dl.test/h.deb", false, Kind::updateAvailable},
        CheckCase{"TwoIsNewerThanOneTen", "1.10", 7, true, false, 200, R"({"version":"2.0"})", Kind::updateAvailable,
                  "2.0", std::nullopt, kProductPage, false, Kind::updateAvailable},
        CheckCase{"SameVersionWithoutBuildInBackgroundIsIdle", "1.9", 7, false, false, 200, R"({"version":"1.9"})",
                  Kind::idle, {}, {}, {}, false, Kind::idle},
        CheckCase{"SameVersionHigherBuildIsNewer", "1.9", 7, false, false, 200, R"({"version":" 1.9\n","build":8})",
                  Kind::updateAvailable, " 1.9\n", std::nullopt, kProductPage, false, Kind::updateAvailable},
        CheckCase{"SameVersionSameBuildByUserIsUpToDateForFourSeconds", "1.9", 7, true, false, 200,
                  R"({"version":"1.9","build":7})", Kind::upToDate, {}, {}, {}, false, Kind::idle},
        CheckCase{"OlderVersionByUserIsUpToDate", "1.10", 7, true, false, 204, R"({"version":"1.9","build":99})",
                  Kind::upToDate, {}, {}, {}, false, Kind::idle},
        CheckCase{"PlainHttpDownloadOpensTheProductPage", "1.0", 0, false, false, 200,
                  R"({"version":"1.1","downloadURL":"http://dl.test/h.deb"})", Kind::updateAvailable, "1.1",
                  std::nullopt, kProductPage, false, Kind::updateAvailable},
        CheckCase{"BlankDownloadOpensTheProductPage", "1.0", 0, false, false, 200,
                  R"({"version":"1.1","downloadURL":"  \n"})", Kind::updateAvailable, "1.1", std::nullopt,
                  kProductPage, false, Kind::updateAvailable},
        CheckCase{"UpperCaseHttpsDownloadIsKept", "1.0", 0, false, false, 200,
                  R"({"version":"1.1","downloadURL":" HTTPS://dl.test/x "})", Kind::updateAvailable, "1.1",
                  std::nullopt, "HTTPS://dl.test/x", false, Kind::updateAvailable},
        CheckCase{"UnknownKeysAreIgnored", "1.0", 0, false, false, 200,
                  R"({"version":"1.2","channel":"beta","sha256":[1,2]})", Kind::updateAvailable, "1.2",
                  std::nullopt, kProductPage, false, Kind::updateAvailable},
        CheckCase{"NotFoundByUserFailsForFourSeconds", "1.0", 0, true, false, 404, R"({"version":"9.0"})",
                  Kind::failed, {}, {}, {}, false, Kind::idle},
        CheckCase{"NotFoundInBackgroundIsIdle", "1.0", 0, false, false, 404, "", Kind::idle, {}, {}, {}, false,
                  Kind::idle},
        CheckCase{"NoNetworkByUserFails", "1.0", 0, true, false, std::nullopt, "", Kind::failed, {}, {}, {}, false,
                  Kind::idle},
        CheckCase{"BodyThatIsNoManifestFails", "1.0", 0, true, false, 200, "<html>", Kind::failed, {}, {}, {}, false,
                  Kind::idle},
        CheckCase{"BuildOfTheWrongTypeFails", "1.0", 0, true, false, 200, R"({"version":"1.0","build":"8"})",
                  Kind::failed, {}, {}, {}, false, Kind::idle},
        CheckCase{"NotFoundKeepsTheNewerClientBanner", "1.0", 0, false, true, 404, "", Kind::updateAvailable,
                  std::nullopt, kNewerNotes, kProductPage, true, Kind::updateAvailable},
        // A user's check shows its progress first, so no update is known
        // when it fails: the failure shows, and the next check restores the
        // banner.
        CheckCase{"NotFoundByUserAfterANewerClientFails", "1.0", 0, true, true, 404, "", Kind::failed, {}, {}, {},
                  false, Kind::idle},
        CheckCase{"NewerClientWithCurrentManifestNamesItsVersion", "1.0", 0, false, true, 200,
                  R"({"version":"1.0","downloadURL":"https://dl.test/1.0"})", Kind::updateAvailable, "1.0",
                  kNewerNotes, "https://dl.test/1.0", true, Kind::updateAvailable},
        CheckCase{"NewerClientWithNewerManifestKeepsItsNotes", "1.0", 0, false, true, 200,
                  R"({"version":"1.1","releaseNotes":"New protocol"})", Kind::updateAvailable, "1.1",
                  "New protocol", kProductPage, true, Kind::updateAvailable}),
    [](const ::testing::TestParamInfo<CheckCase>& param) { return param.param.name; });

// --- Timing, ordering, notices -------------------------------------------------

TEST_F(UpdateCheckerTest, ChecksThreeSecondsAfterStartThenDaily) {
  checker->startSchedule();
  checker->startSchedule();  // a second call adds no loop
  // The first check is due at 3 s; these steps stop at 2.9 s and 3.1 s. One request afterwards
  // also shows that the second startSchedule call had no effect.
  runtime.advance(2.9);
  EXPECT_TRUE(fetcher->requests.empty());
  runtime.advance(0.2);
  ASSERT_EQ(fetcher->requests.size(), 1u);
  answer(200, R"({"version":"1.0"})");
  EXPECT_EQ(checker->status().kind, Kind::idle) << "a background check shows nothing";
  // The clock stands at 3.1 s, so this reaches 86402.1 s, just short of a day after the first
  // check at 3 s. The next 61 s go past it.
  runtime.advance(86400.0 - 1.0);
  EXPECT_EQ(fetcher->requests.size(), 1u);
  runtime.advance(61.0);
  EXPECT_EQ(fetcher->requests.size(), 2u);

  // The loop holds the checker weakly: once it is gone nothing fetches.
  checker.reset();
  runtime.advance(2 * 86400.0);
  EXPECT_EQ(fetcher->requests.size(), 2u);
}

TEST_F(UpdateCheckerTest, ANewCheckReplacesTheOneInFlight) {
  checker->checkNow(false);
  checker->checkNow(true);
  ASSERT_EQ(fetcher->requests.size(), 2u);
  // The fetcher still holds both requests and answers the older one first. Version 5.0 would have
  // shown an update, so staying at checking proves that the late result was dropped.
  answer(200, R"({"version":"5.0"})");  // the abandoned first check
  EXPECT_EQ(checker->status().kind, Kind::checking);
  answer(200, R"({"version":"1.0"})");
  EXPECT_EQ(checker->status().kind, Kind::upToDate);

  // A check started while "Up to date" shows cancels its return to idle.
  runtime.advance(2.0);
  // This check begins 2 s into the 4 s display. At 5 s the old timer would have set the status to
  // idle, had it survived.
  checker->checkNow(true);
  runtime.advance(3.0);
  EXPECT_EQ(checker->status().kind, Kind::checking);
}

TEST_F(UpdateCheckerTest, OldProtocolsChangeNothingNewerOnesShowTheBannerAtOnce) {
  // Protocols up to 4 are not newer, so they start no check and do not even report a change.
  checker->handleNewerClientProtocol(4);
  checker->handleNewerClientProtocol(1);
  EXPECT_EQ(checker->status().kind, Kind::idle);
  EXPECT_TRUE(fetcher->requests.empty());
  EXPECT_EQ(changes, 0);

  checker->handleNewerClientProtocol(5);
  EXPECT_TRUE(checker->newerClientDetected());
  ASSERT_EQ(checker->status().kind, Kind::updateAvailable);
  // No manifest has been read yet, so the placeholder has no version and links to the product
  // page.
  EXPECT_EQ(checker->status().update, (AvailableUpdate{std::nullopt, kNewerNotes, kProductPage, true}));
  EXPECT_EQ(fetcher->requests.size(), 1u) << "a real manifest may replace the placeholder";
  failFetch();
  EXPECT_EQ(checker->status().update, (AvailableUpdate{std::nullopt, kNewerNotes, kProductPage, true}));
}

TEST_F(UpdateCheckerTest, LaterHidesTheBannerUntilTheNextUpdateOrNotice) {
  checker->checkNow(false);
  answer(200, R"({"version":"2.0","downloadURL":"https://dl.test/2"})");
  // Dismissal is kept apart from the status, so the update itself stays known.
  checker->dismissBanner();
  EXPECT_TRUE(checker->isBannerDismissed());
  EXPECT_EQ(checker->status().kind, Kind::updateAvailable) << "the footer still offers the download";

  // Finding the same version again is enough to bring the banner back; it does not have to be
  // higher than the one dismissed.
  checker->checkNow(false);
  answer(200, R"({"version":"2.0"})");
  EXPECT_FALSE(checker->isBannerDismissed()) << "a newer-version result shows it again";

  checker->dismissBanner();
  // The check this notice starts is left unanswered, so what follows comes from the notice
  // combined with the update already known.
  checker->handleNewerClientProtocol(6);
  EXPECT_FALSE(checker->isBannerDismissed()) << "a newer-client notice shows it again";
  EXPECT_TRUE(checker->status().update.causedByNewerClient);
  EXPECT_EQ(checker->status().update.version, "2.0") << "the known update stays, now caused by the phone";
}

TEST_F(UpdateCheckerTest, DownloadOpensTheUpdateOrTheProductPage) {
  // Nothing has been checked yet, so the first call has only the product page to open.
  checker->openDownloadPage();
  checker->checkNow(false);
  answer(200, R"({"version":"2.0","downloadURL":"https://dl.test/2"})");
  checker->openDownloadPage();
  EXPECT_EQ(workspace->openedURLs, (std::vector<std::string>{kProductPage, "https://dl.test/2"}));
}

TEST_F(UpdateCheckerTest, TheFeedCanBeOverriddenInTheSettings) {
  // The setting is read again for each check and trimmed before use. Text that is not a URL falls
  // back to the built-in feed instead of stopping the check.
  settings->values["pallimo.updateFeedURL"] = std::string(" https://mirror.test/feed.json\n");
  checker->checkNow(false);
  settings->values["pallimo.updateFeedURL"] = std::string("not a url");
  checker->checkNow(false);
  ASSERT_EQ(fetcher->requests.size(), 2u);
  EXPECT_EQ(fetcher->requests[0].url, "https://mirror.test/feed.json");
  EXPECT_EQ(fetcher->requests[1].url, kFeed);
}

TEST(UpdateVersionTest, DigitRunsCompareAsNumbers) {
  EXPECT_GT(compareVersions("1.10", "1.9"), 0);
  EXPECT_GT(compareVersions("2.0", "1.10"), 0);
  // Leading zeros do not count, so "01" equals "1". In the next line a version that merely
  // continues another is the higher one.
  EXPECT_EQ(compareVersions("1.01", "1.1"), 0);
  EXPECT_LT(compareVersions("1.0", "1.0.1"), 0);
  EXPECT_GT(compareVersions("1.0b", "1.0a"), 0);
  EXPECT_EQ(compareVersions("", ""), 0);
  // Both numbers are beyond the 64-bit range, so the digit runs have to be compared without
  // converting them to an integer.
  EXPECT_GT(compareVersions("100000000000000000000000", "99999999999999999999999"), 0) << "no overflow";

  EXPECT_EQ(parseBuildNumber("+12"), 12);
  EXPECT_EQ(parseBuildNumber("-3"), -3);
  // The whole text must be a number; trailing characters make it 0, the same as no build at all,
  // and not 12.
  EXPECT_EQ(parseBuildNumber("12a"), 0);
  EXPECT_EQ(parseBuildNumber(""), 0);
}

}  // namespace
}  // namespace corvane::shell
