// Install's context help: 28 topics with their titles and texts, and the
// layout of a topic into the lines of the help window (at most 63 columns,
// paragraphs separated by an empty line, three highlight levels).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qp {

inline constexpr int kHelpTopicCount = 28;
inline constexpr size_t kHelpLineWidth = 63;

struct HelpTopic {
  std::string_view title;
  // Paragraphs separated by an empty line; inside a paragraph a line break
  // is a blank. Markup: *text* highlight 1, ~text~ highlight 2, #text#
  // highlight 3; a paragraph beginning with ">" indents its continuation
  // lines by 8 blanks; a line beginning with "=" is kept as it stands.
  std::string_view text;
};

// REQUIRES: 1 <= topic <= kHelpTopicCount.
const HelpTopic& GetHelpTopic(int topic);

// One laid-out line: its characters and, per character, the highlight level
// (0 normal, 1 to 3).
struct HelpLine {
  std::string text;
  std::vector<int> level;
};

std::vector<HelpLine> LayOutHelpTopic(int topic);

}  // namespace qp
