// The prose of an answer: where code starts and ends, code hidden from a rewrite and put back
// byte for byte, and the tidy a removed marker leaves.
#include "infra/answer_prose.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/text.h"

namespace halvet {
namespace {

// Returns the code segments of the text and checks on the way that all segments together cover it
// without gap or overlap: each must start where the one before ended, and the last must end at the
// text's size. Text that yields no segments passes only when it is empty.
std::vector<std::string> code_of(std::string_view text) {
  std::vector<std::string> code;
  std::size_t covered = 0;
  for (const TextSegment& segment : prose_segments(text)) {
    EXPECT_EQ(segment.start, covered) << text;
    covered = segment.end;
    if (segment.code) code.emplace_back(text.substr(segment.start, segment.end - segment.start));
  }
  EXPECT_EQ(covered, text.size()) << text;
  return code;
}

TEST(AnswerProse, CodeSegments) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> code;
  };
  // A fence segment runs from the start of its opening line, indentation included, to just before
  // the newline of its closing line. So the indented row expects three leading spaces, and the
  // CRLF row keeps the last \r but not the \n after it.
  const Row rows[] = {
      {"inline span", "a `b [S1]` c", {"`b [S1]`"}},
      {"longer run holds a shorter one", "x ``a ` b`` y", {"``a ` b``"}},
      {"unmatched run is prose", "a `b", {}},
      {"escaped backticks are prose", "a \\`b\\` c", {}},
      {"fence with blank lines", "Intro\n```py\nx\n\n\ny\n```\nafter `z`", {"```py\nx\n\n\ny\n```", "`z`"}},
      {"tilde fence holds backticks", "~~~\n```\n~~~\nend", {"~~~\n```\n~~~"}},
      {"shorter run does not close", "````\n```\n````", {"````\n```\n````"}},
      {"unclosed fence runs to the end", "a\n```\n# heading?\n- [S1] x", {"```\n# heading?\n- [S1] x"}},
      {"indented fence in a list item", "1. Step\n   ```bash\n   ls  -l\n   ```\n2. Next", {"   ```bash\n   ls  -l\n   ```"}},
      {"closing line with carriage return", "```\r\nx\r\n```\r\ny", {"```\r\nx\r\n```\r"}},
      {"backtick in the info string is no fence", "```js`x\nplain", {}},
      {"no code", "plain [S1] text", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(code_of(row.text), row.code) << row.name;
}

TEST(AnswerProse, RewriteSeesNoCodeAndGetsItBack) {
  const std::string text = "x `[S1]` [S1]\n```\nrows[S1]  ()\n\n\n```\n[S1] end";
  std::string seen;
  const std::string out = rewrite_prose(text, [&seen](std::string masked) {
    // Copied before the next line moves the masked text away, so the checks below see what a
    // rewrite is given.
    seen = masked;
    return replace_all_text(std::move(masked), "[S1]", "");
  });
  // The two markers in prose go, while those in the span and the fence were hidden from the
  // replacement and come back with the fence's double space and blank lines.
  EXPECT_EQ(out, "x `[S1]` \n```\nrows[S1]  ()\n\n\n```\n end");
  EXPECT_FALSE(contains_text(seen, "`"));
  EXPECT_FALSE(contains_text(seen, "rows"));
  EXPECT_EQ(text_lines(seen).size(), 3u);  // the fence is one line

  // A text already holding the first private-use character gets another placeholder mark.
  const std::string marked = "\xEE\x80\x80 `code` \xEE\x80\x80";
  EXPECT_EQ(rewrite_prose(marked, [](std::string masked) { return masked + "!"; }), marked + "!");
  // A placeholder a rewrite dropped leaves its code out; a broken one stays as it is.
  ProseText prose("a `b` c");
  const std::string masked = prose.take();
  EXPECT_EQ(prose.restore("a  c"), "a  c");
  // Five bytes are cut: the closing mark, which takes three in UTF-8, and the two of " c", which
  // is then added again.
  const std::string unclosed = masked.substr(0, masked.size() - 5) + " c";  // the closing mark dropped
  EXPECT_EQ(prose.restore(unclosed), unclosed);
}

TEST(AnswerProse, MarkerRemovalTidy) {
  struct Row {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {"before punctuation", "It is 4 [S1]; it was 3 [S2], so [S1]! Why [S2]? Note [S1]: done [S2].",
       "It is 4; it was 3, so! Why? Note: done."},
      {"inside parentheses with text", "(see [S1]) and so on", "(see) and so on"},
      {"emptied parentheses", "Revenue rose ([S1]). Then ( [S2] ) more", "Revenue rose. Then more"},
      {"between words", "a [S1] b", "a b"},
      {"line end", "end [S1]   \nnext [S2]\n", "end\nnext\n"},
      {"line start", "[S1] text\n  [S2] indented", "text\n  indented"},
      {"CJK punctuation", "只有这一点 [S1]。还有 [S2]，", "只有这一点。还有，"},
      {"adjacent markers", "x [S1][S2].", "x."},
      {"other white space is left", "a  b [S1] c   d", "a  b c   d"},
  };
  for (const Row& row : rows) {
    std::vector<MarkerEdit> edits;
    // The end is at + 4 because the markers in these rows have one digit; a row with [S10] would
    // need a longer edit. For "a [S1] b" the edit is bytes 2 to 6, which leaves two spaces that
    // the tidy joins into one.
    for (std::size_t at = row.text.find("[S"); at != std::string::npos; at = row.text.find("[S", at + 1))
      edits.push_back({at, at + 4, std::string()});
    EXPECT_EQ(apply_marker_edits(row.text, edits), row.expected) << row.name;
  }
  EXPECT_EQ(apply_marker_edits("a [1] b", {{2, 5, "[S3]"}}), "a [S3] b");
  // With false as the last argument the gap between two spaces still closes, but a space left at
  // the end of the text stays, unlike in the "line end" row above.
  EXPECT_EQ(apply_marker_edits(" [S1] |", {{1, 5, ""}}, false), " |");
  EXPECT_EQ(apply_marker_edits("cell [S1]", {{5, 9, ""}}, false), "cell ");
}

}  // namespace
}  // namespace halvet
