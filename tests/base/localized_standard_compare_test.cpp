#include "base/localized_standard_compare.hpp"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

struct Case {
  const char* a;
  const char* b;
  int expected;  // sign
};

int sign(int v) { return (v > 0) - (v < 0); }

TEST(LocalizedStandardCompareTest, OrdersLikeAFileBrowser) {
  const Case cases[] = {
      {"iPad", "iPhone 9", -1},
      {"iPhone 9", "iPhone 10", -1},
      {"iPhone 10", "iPhone 9", 1},
      {"iphone", "iPhone 2", -1},           // a prefix sorts first
      {"ipad", "iPhone", -1},               // case does not decide before the letters do
      {"Zed", "alpha", 1},
      {"file2b", "file10a", -1},            // digit runs by value, then the rest
      {"file007", "file8", -1},             // leading zeros do not make a number larger
      {"x 99999999999999999999", "x 100000000000000000000", -1},  // longer than any integer type
      {"Émile", "Eve", -1},                 // accents fold to their letter
      {"Zoë", "Zoe", 1},                    // ... and break ties after everything else
      {"9", "a", -1},                       // digits before letters
      {"same", "same", 0},
      {"", "a", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(localizedStandardCompare(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(localizedStandardCompare(c.b, c.a)), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(LocalizedStandardCompareTest, EqualAtPrimaryStrengthStillOrdersTotally) {
  EXPECT_NE(localizedStandardCompare("iPhone", "IPHONE"), 0);
  EXPECT_NE(localizedStandardCompare("a01", "a1"), 0);
  // Malformed UTF-8 compares without reading past the end.
  EXPECT_NE(localizedStandardCompare("\xE2\x82", "\xE2"), 0);
}

}  // namespace
}  // namespace corvane::base
