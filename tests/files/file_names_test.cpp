/*
 * Checks plain string helpers against literal inputs: cleaning a proposed file name, numbering a
 * duplicate, writing a byte count and ordering two names. The cleaning cases come from a table of
 * input and expected output that one parameterized test body runs through. The other tests call
 * their helper directly. No state is shared, so the cases can run in any order.
 */
#include "files/file_names.hpp"

#include <gtest/gtest.h>

namespace corvane::files {
namespace {

struct NameCase {
  const char* label;
  std::string input;
  std::string expected;
};

class SanitizeFileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SanitizeFileNameTest, BecomesASafeNameInOneFolder) {
  EXPECT_EQ(sanitizeFileName(GetParam().input), GetParam().expected);
}

// The literal is split after \x7f because a hex escape would otherwise swallow the following "b".
// Removal can leave nothing usable, and then "File" stands in, as for ".." or "/:\".
INSTANTIATE_TEST_SUITE_P(
    Names, SanitizeFileNameTest,
    ::testing::Values(NameCase{"Plain", "report.pdf", "report.pdf"},
                      NameCase{"SurroundingSpacesSlashAndColon", "  my/re:port.pdf \n", "myreport.pdf"},
                      NameCase{"ParentTraversal", "../../x", "....x"},
                      NameCase{"Subfolder", "a/b", "ab"},
                      NameCase{"TwoDots", "..", "File"},
                      NameCase{"DotsOnly", ".....", "File"},
                      NameCase{"HiddenNameKept", ".bashrc", ".bashrc"},
                      NameCase{"SpacedHiddenName", " .bashrc ", ".bashrc"},
                      NameCase{"ControlCharacters", "a\x01\x1f\x7f" "b\tc", "abc"},
                      NameCase{"C1Control", "a\xC2\x85\xC2\x9B" "b", "ab"},
                      NameCase{"Backslash", "a\\b", "ab"},
                      NameCase{"BlanksAfterRemoval", "/ x /", "x"},
                      NameCase{"UnicodeSpaces", "\xE2\x80\x83name\xC2\xA0", "name"},
                      NameCase{"Empty", "", "File"},
                      NameCase{"OnlySeparators", "/:\\", "File"}),
    [](const auto& testCase) { return std::string(testCase.param.label); });

// Number 1 returns the name unchanged. The split is at the last dot, but a leading or trailing dot
// starts no extension.
TEST(NumberedFileNameTest, InsertsTheNumberBeforeTheExtension) {
  EXPECT_EQ(numberedFileName("photo.jpg", 1), "photo.jpg");
  EXPECT_EQ(numberedFileName("photo.jpg", 2), "photo (2).jpg");
  EXPECT_EQ(numberedFileName("archive.tar.gz", 3), "archive.tar (3).gz");
  EXPECT_EQ(numberedFileName("README", 2), "README (2)");
  EXPECT_EQ(numberedFileName(".bashrc", 2), ".bashrc (2)");
  EXPECT_EQ(numberedFileName("name.", 2), "name. (2)");
}

// Units are powers of 1000: 104'857'600 / 1'000'000 is 104.8576, shown as 104.9.
TEST(FormatByteCountTest, DecimalUnitsAsFilesShowThem) {
  EXPECT_EQ(formatByteCount(104'857'600), "104.9 MB");
  EXPECT_EQ(formatByteCount(524'288'000), "524.3 MB");
  EXPECT_EQ(formatByteCount(1), "1 byte");
  EXPECT_EQ(formatByteCount(999), "999 bytes");
  EXPECT_EQ(formatByteCount(12'345), "12 KB");
  EXPECT_EQ(formatByteCount(2'000'000), "2 MB");
  EXPECT_EQ(formatByteCount(1'500'000'000), "1.5 GB");
}

// Names differing only in case must still compare unequal, which keeps the order total.
TEST(CompareNamesTest, IgnoresCaseAndStaysTotal) {
  EXPECT_LT(compareNames("apple", "Banana"), 0);
  EXPECT_GT(compareNames("banana", "Apple"), 0);
  EXPECT_LT(compareNames("a", "ab"), 0);
  EXPECT_NE(compareNames("Readme", "readme"), 0);
  EXPECT_EQ(compareNames("same", "same"), 0);
}

}  // namespace
}  // namespace corvane::files
