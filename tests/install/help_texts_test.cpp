/*
 * Checks how help topics are laid out for the window. LayOutHelpTopic turns a topic's marked-up
 * text into lines, each with a highlight level for every character. The tests join the lines to
 * look for spacing and paragraph breaks, and read the levels by the position of a word in its
 * line.
 */
#include "install/help_texts.h"

#include <gtest/gtest.h>

namespace qp {
namespace {

std::string Joined(const std::vector<HelpLine>& lines) {
  std::string out;
  for (const HelpLine& l : lines) out += l.text + "\n";
  return out;
}

TEST(HelpTexts, EveryTopicFitsTheWindowWidth) {
  // Topics are numbered from 1, and the last number is the count itself.
  for (int topic = 1; topic <= kHelpTopicCount; ++topic) {
    SCOPED_TRACE(GetHelpTopic(topic).title);
    EXPECT_FALSE(GetHelpTopic(topic).title.empty());
    for (const HelpLine& line : LayOutHelpTopic(topic)) {
      EXPECT_LE(line.text.size(), kHelpLineWidth) << line.text;
      EXPECT_EQ(line.level.size(), line.text.size());
      // These characters are markup, so the layout must have used them up.
      EXPECT_EQ(line.text.find_first_of("*~#"), std::string::npos) << "markup left: " << line.text;
    }
  }
}

TEST(HelpTexts, ParagraphsKeepTheirSpacingAndBreakAtBlanks) {
  const std::string text = Joined(LayOutHelpTopic(2));
  // Two blanks after a sentence stay two blanks; paragraphs are parted by an
  // empty line.
  EXPECT_NE(text.find("less.  You can use any letter"), std::string::npos) << text;
  // An empty line between paragraphs appears as two line feeds in the joined text.
  EXPECT_NE(text.find("(i.e. [A..Z]).\n\nYou should consult"), std::string::npos) << text;
}

TEST(HelpTexts, HighlightsAndLayoutRules) {
  // F1 in "Help on Help" is highlighted, the blanks around it are not.
  const std::vector<HelpLine> help = LayOutHelpTopic(1);
  const std::string all = Joined(help);
  EXPECT_NE(all.find("press  F1  to get context sensitive help."), std::string::npos) << all;
  bool found = false;
  for (const HelpLine& l : help) {
    const size_t at = l.text.find("F1");
    if (at == std::string::npos) continue;
    found = true;
    EXPECT_EQ(l.level[at], 1);
    EXPECT_EQ(l.level[at + 1], 1);
    EXPECT_EQ(l.level[at - 1], 0);
    EXPECT_EQ(l.level[at + 2], 0);
  }
  // Without this the test would pass if no line held F1 at all.
  EXPECT_TRUE(found);

  // The modem note's continuation lines are indented by eight blanks.
  const std::vector<HelpLine> init = LayOutHelpTopic(11);
  size_t note = 0;
  while (note < init.size() && !init[note].text.starts_with("NOTE:")) ++note;
  // The line after the note is read next, so it has to exist.
  ASSERT_LT(note + 1, init.size());
  EXPECT_TRUE(init[note + 1].text.starts_with("        ") && init[note + 1].text[8] != ' ')
      << init[note + 1].text;
  // The first character behind the indent has the second highlight level.
  EXPECT_EQ(init[note + 1].level[8], 2);

  // The time zone lines are right-aligned on their colons.
  const std::string gmt = Joined(LayOutHelpTopic(26));
  const size_t pacific = gmt.find("Pacific Time Factor: -8");
  const size_t mountain = gmt.find("Mountain Time Factor: -7");
  ASSERT_NE(pacific, std::string::npos);
  ASSERT_NE(mountain, std::string::npos);
  // Counts from the line feed before `at`. On the first line rfind gives npos, and the unsigned
  // subtraction wraps to at + 1, which is still the right column counted from 1.
  auto column = [&](size_t at) { return at - gmt.rfind('\n', at); };
  EXPECT_EQ(column(gmt.find(':', pacific)), column(gmt.find(':', mountain)));
}

TEST(HelpTexts, AddressTopicsShareOneTextAndPhoneTopicsAreEmpty) {
  EXPECT_EQ(GetHelpTopic(21).text, GetHelpTopic(20).text);
  EXPECT_EQ(GetHelpTopic(22).text, GetHelpTopic(20).text);
  // No lines at all, not one empty line.
  EXPECT_TRUE(LayOutHelpTopic(18).empty());
  EXPECT_TRUE(LayOutHelpTopic(19).empty());
}

}  // namespace
}  // namespace qp
