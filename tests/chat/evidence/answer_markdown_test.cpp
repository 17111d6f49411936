// Citation markers normalised against the known labels.
#include <gtest/gtest.h>

#include <string>

#include "chat/evidence/answer_markdown.h"

namespace halvet {
namespace {

TEST(AnswerMarkdown, Cases) {
  struct Row {
    const char* name;
    std::set<std::string, std::less<>> known;
    std::string input;
    std::string expected;
    // Counts labels, not brackets: "[S1]" and "[S2, S3]" with nothing known make 3. Unknown
    // entries dropped from a sources section do not count, so those rows expect 0.
    std::uint64_t unknown;
  };
  // Spaces and empty parentheses are tidied only on lines where a marker was removed; other lines
  // keep theirs. A sources section survives only with at least one known entry, otherwise its
  // heading goes too. "## Next steps" ends such a section, but a bold line like "**Other**" does
  // not, so the text after it is lost with the section. Code keeps its markers, whether fenced or
  // inline.
  const Row rows[] = {
      {"unknown label leaves a marker", {"S1"}, "Growth was strong [S1, S9].", "Growth was strong [S1].", 1},
      {"space before full-width stop", {"S1"}, "Only this claim [S9]。", "Only this claim。", 1},
      {"emptied list item dropped", {"S1"}, "Intro\n- [S9]\nEnd", "Intro\nEnd", 1},
      {"parentheses with text stay", {"S1"}, "(see [S9])", "(see)", 1},
      {"emptied parentheses go", {"S1"}, "Revenue rose ([S9]).", "Revenue rose.", 1},
      {"sources section keeps its known items",
       {"S1", "S2"},
       "Body [S1]\n## Sources\n- [S9] Unknown report\n- [S2] Annual report 2023",
       "Body [S1]\n## Sources\n- [S2] Annual report 2023",
       0},
      {"sources section without items disappears",
       {"S1"},
       "Before\n## Sources\n- [S9] Unknown report\n\n## Next steps\nGo",
       "Before\n## Next steps\nGo",
       0},
      {"sources section of plain text disappears", {"S1"}, "A\n## Sources\nsee the web\nmore\n", "A", 0},
      {"lines without markers stay as written", {"S1"}, "a  b ()  ", "a  b ()  ", 0},
      {"blank lines shrink", {"S1"}, "a\n   \n\n  \nb", "a\n\nb", 0},
      {"S0 stays", {}, "x [S0] y", "x [S0] y", 0},
      {"empty known set drops every marker", {}, "a [S1] b [S2, S3]", "a b", 3},
      {"canonical joined labels", {"S1", "S2"}, "x [s1, S2] y", "x [S1,S2] y", 0},
      {"carriage returns go", {"S1"}, "a [S1]\r\nb\r\n", "a [S1]\nb", 0},
      {"bold heading opens, never closes",
       {"S1"},
       "x\n**Sources**\n**Other**\ntext",
       "x",
       0},
      {"empty answer", {"S1"}, "", "", 0},
      {"fence kept byte for byte", {}, "Do [S1].\n```\nx[S1]  ()\n\n\n```\n\n\nEnd", "Do.\n```\nx[S1]  ()\n\n\n```\n\nEnd", 1},
      {"inline code kept", {}, "Call `f([S1])`  now [S1].", "Call `f([S1])`  now.", 1},
      {"unchanged marker line not tidied", {"S1"}, "a  b () [S1]", "a  b () [S1]", 0},
      {"plain-line sources survive", {"S1"}, "Body [S1]\nSources:\n[S1] Foo - http://a.example",
       "Body [S1]\nSources:\n[S1] Foo - http://a.example", 0},
      {"plain-line unknown entry dropped", {"S1"}, "Body [S1]\n## Sources\n[S9] Bar\n[S1] Foo",
       "Body [S1]\n## Sources\n[S1] Foo", 0},
      {"plain-line section of unknown entries disappears", {}, "Body\nSources:\n[S1] Foo - http://a.example", "Body", 0},
      {"a link line is no entry", {"S1"}, "Body [S1]\n## Sources\n[Foo](http://a.example)", "Body [S1]", 0},
  };
  for (const Row& row : rows) {
    const NormalizedAnswer got = normalize_answer_markdown(row.input, row.known);
    EXPECT_EQ(got.text, row.expected) << row.name;
    EXPECT_EQ(got.unknown_labels, row.unknown) << row.name;
  }
}

TEST(AnswerMarkdown, ListItemLines) {
  // A numbered item needs digits, a dot, a space and text, so "1) x" and "1." below are not items.
  for (const char* line : {"- a", "  * b", "+ c", "12. d"}) EXPECT_TRUE(is_list_item_line(line)) << line;
  for (const char* line : {"1.", "1.x", "1) x", "-", "-x"}) EXPECT_FALSE(is_list_item_line(line)) << line;
  // Wider than a list item: a label in brackets followed by text is an entry too. A label alone,
  // an empty one or a Markdown link is not, which keeps a line of plain links from saving a
  // sources section.
  for (const char* line : {"- a", "[S1] Foo", "  [1] x"}) EXPECT_TRUE(is_source_entry_line(line)) << line;
  for (const char* line : {"[S1]", "[Foo](http://a)", "[] x", "plain"}) EXPECT_FALSE(is_source_entry_line(line)) << line;
}

}  // namespace
}  // namespace halvet
