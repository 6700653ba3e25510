/*
 * Checks which pending handshakes are given up when a new one arrives. Each admit() passes an id
 * and its source and returns the ids dropped to make room, so the expectations in a test build on
 * the calls before them.
 */
#include "platform/handshake_admission.hpp"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

using Ids = std::vector<std::uint64_t>;

TEST(HandshakeAdmissionTest, AFloodFromOneSourceDropsItsOwnOldestFirst) {
  HandshakeAdmission admission({.total = 6, .perSource = 3});
  EXPECT_EQ(admission.admit(1, "10.0.0.9"), Ids{});
  EXPECT_EQ(admission.admit(2, "10.0.0.9"), Ids{});
  EXPECT_EQ(admission.admit(3, "10.0.0.9"), Ids{});
  EXPECT_EQ(admission.admit(10, "10.0.0.20"), Ids{});  // the phone
  // The fourth id from this source exceeds perSource, so id 1 goes although only four of the six
  // total places are taken.
  EXPECT_EQ(admission.admit(4, "10.0.0.9"), Ids{1});
  EXPECT_EQ(admission.admit(5, "10.0.0.9"), Ids{2});
  EXPECT_EQ(admission.pendingFrom("10.0.0.9"), 3u);
  EXPECT_EQ(admission.pendingFrom("10.0.0.20"), 1u);
}

TEST(HandshakeAdmissionTest, WhenFullTheBusiestSourceMakesRoomForANewcomer) {
  HandshakeAdmission admission({.total = 5, .perSource = 3});
  admission.admit(1, "a");
  admission.admit(2, "b");
  admission.admit(3, "b");
  admission.admit(4, "c");
  admission.admit(5, "c");
  // b and c are equally busy; b holds the oldest of the two.
  EXPECT_EQ(admission.admit(6, "phone"), Ids{2});
  // Only c still holds two (4 and 5), so its older id goes, even though 1 and 3 are older overall.
  EXPECT_EQ(admission.admit(7, "d"), Ids{4});
  // Every source holds one now: the oldest of all goes, the phone stays.
  EXPECT_EQ(admission.admit(8, "e"), Ids{1});
  EXPECT_EQ(admission.admit(9, "f"), Ids{3});
  EXPECT_EQ(admission.pendingCount(), 5u);
  EXPECT_EQ(admission.pendingFrom("phone"), 1u);
}

TEST(HandshakeAdmissionTest, FinishedHandshakesFreeTheirPlace) {
  HandshakeAdmission admission({.total = 2, .perSource = 2});
  admission.admit(1, "a");
  admission.admit(2, "a");
  admission.remove(1);
  admission.remove(42);  // unknown: ignored
  // With both places taken again this would have dropped id 2; removing id 1 left room.
  EXPECT_EQ(admission.admit(3, "b"), Ids{});
  EXPECT_EQ(admission.pendingCount(), 2u);
  EXPECT_EQ(admission.pickVictim(), std::optional<std::uint64_t>(2));
  admission.remove(2);
  admission.remove(3);
  EXPECT_EQ(admission.pickVictim(), std::nullopt);
  EXPECT_EQ(admission.pendingCount(), 0u);
}

}  // namespace
}  // namespace corvane::platform
