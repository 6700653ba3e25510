/*
 * Checks how failed handshakes slow down their source and how bursts of them are reported.
 * Failures are recorded per source with a time; delayFor() reads the resulting delay, while
 * takeDueReports() hands out the counts of bursts that are due. The two run on separate
 * timescales, so taking a report leaves the delay in place.
 */
#include "platform/handshake_backoff.hpp"

#include <gtest/gtest.h>

#include "base/manual_runtime.hpp"

namespace corvane::platform {
namespace {

using Report = HandshakeBackoff::Report;

// Times come from the manual runtime's virtual clock, moved by advance().
class HandshakeBackoffTest : public ::testing::Test {
 protected:
  double now() { return runtime.clock().uptime(); }
  void fail(const std::string& source, int times) {
    for (int i = 0; i < times; ++i) backoff.recordFailure(source, now());
  }

  base::ManualRuntime runtime;
  // The default schedule supplies the limits that the expected delays and times below depend on.
  HandshakeBackoff backoff{HandshakeBackoff::Schedule{}};
};

TEST_F(HandshakeBackoffTest, DelayGrowsAfterTheFreeFailuresAndStaysBounded) {
  std::vector<double> delays;
  for (int failures = 0; failures < 10; ++failures) {
    // Read before the failure is recorded, so entry i is the delay after i failures: three are
    // free, the fourth gives 0.25, and doubling stops at 2.0.
    delays.push_back(backoff.delayFor("10.0.0.9", now()));
    fail("10.0.0.9", 1);
    runtime.advance(0.1);
  }
  EXPECT_EQ(delays, (std::vector<double>{0, 0, 0, 0, 0.25, 0.5, 1.0, 2.0, 2.0, 2.0}));
  EXPECT_EQ(backoff.delayFor("10.0.0.20", now()), 0) << "other sources are not slowed";
}

TEST_F(HandshakeBackoffTest, SuccessOrAQuietSpellForgetsTheFailures) {
  fail("a", 8);
  fail("b", 8);
  backoff.recordSuccess("a", now());
  EXPECT_EQ(backoff.delayFor("a", now()), 0);
  EXPECT_EQ(backoff.delayFor("b", now()), 2.0);
  runtime.advance(599);
  EXPECT_EQ(backoff.delayFor("b", now()), 2.0);
  // Now 600 seconds after the last failure, which is when b is forgotten.
  runtime.advance(1);
  EXPECT_EQ(backoff.delayFor("b", now()), 0);
}

TEST_F(HandshakeBackoffTest, ABurstIsReportedOnceWhenItEnds) {
  fail("10.0.0.9", 3);
  runtime.advance(4);
  fail("10.0.0.9", 2);
  // The later failures moved the due time: five quiet seconds count from the last one, not the
  // first.
  EXPECT_EQ(backoff.nextReportTime(), now() + 5);
  runtime.advance(4.9);
  EXPECT_TRUE(backoff.takeDueReports(now()).empty());
  runtime.advance(0.1);
  EXPECT_EQ(backoff.takeDueReports(now()), (std::vector<Report>{{"10.0.0.9", 5}}));
  EXPECT_TRUE(backoff.takeDueReports(now()).empty());
  EXPECT_EQ(backoff.nextReportTime(), std::nullopt);
  // The delay outlives the report.
  EXPECT_GT(backoff.delayFor("10.0.0.9", now()), 0);
}

TEST_F(HandshakeBackoffTest, AnEndlessBurstIsReportedAtTheLongestInterval) {
  int total = 0;
  for (int second = 0; second < 130; ++second) {
    fail("10.0.0.9", 1);
    runtime.advance(1);
    for (const auto& report : backoff.takeDueReports(now())) {
      EXPECT_EQ(report.source, "10.0.0.9");
      total += report.failures;
    }
  }
  // One failure a second never leaves five quiet seconds, so reports come due at 60 and 120
  // seconds.
  EXPECT_EQ(total, 120) << "two reports of 60, the last ten still open";
}

TEST_F(HandshakeBackoffTest, RemembersABoundedNumberOfSources) {
  HandshakeBackoff small({.maxSources = 2});
  small.recordFailure("a", 0);
  small.recordFailure("b", 1);
  // A third source exceeds maxSources and pushes out a, whose failure is then missing from the
  // reports.
  small.recordFailure("c", 2);
  const auto reports = small.takeDueReports(100);
  EXPECT_EQ(reports, (std::vector<Report>{{"b", 1}, {"c", 1}}));
}

}  // namespace
}  // namespace corvane::platform
