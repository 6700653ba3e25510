/*
 * Feeds inertText strings with control characters, line separators and malformed UTF-8, and
 * compares each whole result with the expected text.
 */
#include "base/inert_text.hpp"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

struct InertCase {
  const char* name;
  std::string input;
  std::string expected;
};

class InertTextTest : public ::testing::TestWithParam<InertCase> {};

TEST_P(InertTextTest, RemovesControlCharacters) { EXPECT_EQ(inertText(GetParam().input), GetParam().expected); }

// The explicit length 7 keeps the NUL and the d behind it in the input. Literals are split after
// some hex escapes because a following c or b would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, InertTextTest,
    ::testing::Values(
        InertCase{"PlainAndAccentedTextStays", "Ada’s iPhone é 📱", "Ada’s iPhone é 📱"},
        InertCase{"EscapeSequencesLoseTheirEscape", "\x1b[2J\x1b[31mRed\x1b[0m", "[2J[31mRed[0m"},
        InertCase{"ForgedLineCannotStart", "Phone\nPairing URL: pallimo://evil\r", "PhonePairing URL: pallimo://evil"},
        InertCase{"TabsBellAndNulGo", std::string("a\tb\x07" "c\0d", 7), "abcd"},
        InertCase{"DelAndC1ControlsGo", "x\x7fy\xc2\x9b" "31mz\xc2\x85w", "xy31mzw"},
        InertCase{"UnicodeLineSeparatorsGo", "a\u2028b\u2029c", "abc"},
        InertCase{"MalformedBytesBecomeReplacement", "a\xff\x1b" "b", "a\uFFFDb"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace corvane::base
