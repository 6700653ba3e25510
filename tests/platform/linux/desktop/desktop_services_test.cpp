// Desktop back ends that need no display: grapheme clusters through ICU and
// tools run without a shell.

#include <gtest/gtest.h>

#include <string>

#include "platform/linux/desktop/icu_text_segmenter.hpp"
#include "platform/linux/desktop/process_runner.hpp"

namespace corvane::platform::desktop {
namespace {

TEST(IcuTextSegmenterTest, SplitsIntoUserPerceivedCharacters) {
  IcuTextSegmenter segmenter;
  struct Case {
    std::u16string text;
    std::size_t clusters;
  };
  const Case cases[] = {
      {u"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", 1},  // family
      {u"\U0001F44D\U0001F3FD", 1},                                        // skin tone
      {u"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2},                    // two flags
      {u"e\u0301a\u030A\u0323", 2},                                        // combining marks
      {u"\u1100\u1161\u11A8", 1},                                          // Hangul jamo
      {u"\u0915\u094D\u0937", 1},                                          // Devanagari conjunct
      {u"a\r\nb", 3},
      {u"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F", 1},  // tag sequence
  };
  for (const auto& c : cases) EXPECT_EQ(segmenter.graphemeClusters(c.text, 100).size(), c.clusters);
  auto limited = segmenter.graphemeClusters(u"abcdef", 4);
  ASSERT_EQ(limited.size(), 4u);
  EXPECT_EQ(limited[3], u"d");
  EXPECT_TRUE(segmenter.graphemeClusters(u"", 10).empty());
}

TEST(PosixProcessRunnerTest, RunsToolsWithoutAShell) {
  PosixProcessRunner runner;
  // Arguments reach the tool as they are: no word splitting, no expansion.
  EXPECT_EQ(runner.runToCompletion({"/usr/bin/test", {"a b; $(false)", "=", "a b; $(false)"}}), 0);
  EXPECT_EQ(runner.runToCompletion({"/usr/bin/false", {}}), 1);
  EXPECT_EQ(runner.runToCompletion({"/nonexistent/tool", {}}), std::nullopt);
  EXPECT_TRUE(runner.launch({"/usr/bin/true", {}}));
  EXPECT_FALSE(runner.launch({"/nonexistent/tool", {}}));
  EXPECT_FALSE(runner.launch({"", {}}));
}

}  // namespace
}  // namespace corvane::platform::desktop
