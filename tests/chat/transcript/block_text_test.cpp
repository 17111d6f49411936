// Cleaning of text that goes back into a prompt: the main cases as a table.
#include <gtest/gtest.h>

#include <string>

#include "chat/transcript/block_text.h"

namespace halvet {
namespace {

// Each row fixes one rule of the cleaning. Whitespace alone comes back unchanged, whereas text
// that becomes empty because its blocks were removed gives an empty string.
TEST(NormalizeBlockText, Cases) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Rows often come in pairs that mark a limit. A `user:` line goes when only pack tags stand
  // around it but stays between ordinary lines. A fence of four tildes is not closed by three but
  // is closed by five, so `c  d` keeps its two spaces and `e  f` loses one. In the last row the
  // single backtick inside the double-backtick span is plain content: only the next run of two
  // closes it.
  const Row rows[] = {
      {"blank kept as it is", "   ", "   "},
      {"spaces and line breaks kept as they are", "  \n   \n\n ", "  \n   \n\n "},
      {"a lone memory block", "<long_term_memory>\nuser likes tea\n</long_term_memory>", ""},
      {"runs of spaces", "a  b   c", "a b c"},
      {"tabs stay", "a\t\tb", "a\t\tb"},
      {"paragraph gaps", "\n\nfirst\n\n\n\nsecond\n\n", "first\n\nsecond"},
      {"a lone lane tag line", "x\n<lane_recent_dialogue>\ny", "x\ny"},
      {"echo between tags", "<lane_recent_dialogue>\nuser: hello there\n</lane_recent_dialogue>", ""},
      {"echo between text lines", "before\nuser: hello there\nafter", "before\nuser: hello there\nafter"},
      {"capitalised echo", "<history_tail>\nUser :  hi\n", ""},
      {"colon alone is no echo", "<history_tail>\nassistant:\n</history_tail>", "assistant:"},
      {"skill block with attributes",
       "keep\n<internal_system_skill name=\"x\" v=\"2\">\nline one\nline two\n</internal_system_skill>\nend",
       "keep\n\nend"},
      {"tags inside a line go, text stays", "see <UCMF_CONTEXT_PACK>pack</ucmf_context_pack> here", "see pack here"},
      {"tool blocks, case ignored",
       "a<SESSION_TOOL_LEDGER> x </session_tool_ledger>b<session_tool_context>y</session_tool_context>"
       "<response_language>zh</response_language>",
       "ab"},
      {"mixed-case tags inside a line", "a <History_Tail> b </LANE_Task_State>", "a b"},
      {"tag-like starts that are no tags stay", "<hint> <ucx> <lanex>", "<hint> <ucx> <lanex>"},
      {"indent kept, trailing space dropped", "  indented  \t\nnext", "  indented\nnext"},
      {"spaces beside a tab", "a  \t  b", "a \t b"},
      {"a code block keeps its spaces",
       "Here:\n```python\ndef f(x):\n    if x:\n        return  x  # two\n```\nafter  that",
       "Here:\n```python\ndef f(x):\n    if x:\n        return  x  # two\n```\nafter that"},
      {"a tilde fence, closed only by its own mark and length",
       "~~~~\na  b\n~~~\nc  d\n~~~~~\ne  f", "~~~~\na  b\n~~~\nc  d\n~~~~~\ne f"},
      {"an unclosed fence keeps the rest as code", "x  y\n```\na  b\n\n  c   d", "x y\n```\na  b\n\n  c   d"},
      {"an indented fence inside a list", "- item\n    ```\n    k  =  1\n    ```\n- b  c",
       "- item\n    ```\n    k  =  1\n    ```\n- b c"},
      {"backticks with a backtick after them open no fence", "```a  b``` and  c", "```a  b``` and c"},
      {"a nested list keeps its levels", "- top  one\n  - child\n    - grandchild  x\n- next",
       "- top one\n  - child\n    - grandchild x\n- next"},
      {"an aligned table",
       "| name  | size |\n|-------|------|\n| a     |    1 |",
       "| name  | size |\n|-------|------|\n| a     |    1 |"},
      {"inline code keeps its spaces", "call `a  b` then  `` x  `y`  `` and  `open  ends",
       "call `a  b` then `` x  `y`  `` and `open ends"},
      {"inline code, runs of different lengths", "`` a `  b `` c  d ` e  f `", "`` a `  b `` c d ` e  f `"},
  };
  // EXPECT instead of ASSERT lets the remaining rows run after a mismatch, with the row's name in
  // the message.
  for (const Row& row : rows) EXPECT_EQ(normalize_block_text(row.input), row.expected) << row.name;
}

// A line of a megabyte of prose runs and code spans of many backtick lengths comes out whole.
TEST(NormalizeBlockText, AMegabyteLine) {
  // Both strings grow together, so the expected text comes from the construction and not from a
  // second implementation of the cleaning.
  std::string input;
  std::string expected;
  // Adds pieces until the input reaches 1,048,576 bytes, with no line break anywhere.
  for (std::size_t run = 2; input.size() < (1u << 20); ++run) {
    input += "w   `x  y`  ";
    expected += "w `x  y` ";
    // The length runs through 2 to 8: run 2 gives 4 backticks, run 6 gives 8 and run 7 gives 2. It
    // is never 1, so these spans always differ from the single-backtick span before them.
    const std::string ticks(run % 7 + 2, '`');
    input += ticks + "  a  " + ticks + "   ";
    expected += ticks + "  a  " + ticks + " ";
  }
  // Ending on a word keeps the last run of spaces inside the line, where it shrinks to one; at the
  // end of the line it would be dropped.
  input += "end";
  expected += "end";
  EXPECT_EQ(normalize_block_text(input), expected);
}

// The linear scan removes exactly what the pattern's own replace-all removes.
TEST(NormalizeBlockText, BlockScanAgreesWithPattern) {
  // No expected results are written here, because the pattern supplies them. The inputs aim at
  // places where a hand-written scan could drift from it: nested, crossed and unclosed tags, the
  // word boundary after `internal_system_skill`, letters such as the long s and the Kelvin sign
  // that match only under Unicode case folding, and invalid UTF-8.
  const std::string inputs[] = {
      "plain text without tags",
      "a<long_term_memory>x</long_term_memory>b",
      "<long_term_memory>one</long_term_memory> mid <long_term_memory>two</long_term_memory>",
      "<long_term_memory>outer <long_term_memory>inner</long_term_memory> tail</long_term_memory>",
      "<long_term_memory>unclosed and <response_language>zh</response_language> after",
      "<long_term_memory> a <long_term_memory> b <long_term_memory> c",
      "x<LONG_TERM_MEMORY>\nmulti\nline\n</Long_Term_Memory>y",
      "<session_tool_context>mismatched</session_tool_ledger> and <session_tool_ledger>l</session_tool_ledger>",
      "<session_tool_ledger>a</session_tool_context></session_tool_ledger>",
      "<internal_system_skill name=\"a\"\n v=2>body\nmore</internal_system_skill>!",
      "<internal_system_skillx>not a boundary</internal_system_skill>",
      "<internal_system_skill\xc3\xa9>unicode word char</internal_system_skill>",
      "<internal_system_skill-x>dash is a boundary</internal_system_skill>",
      "<internal_system_skill attr without close",
      "<internal_system_skill a=1>no closing tag",
      "<long_term_memory >space before bracket</long_term_memory>",
      "<long_term_memory></long_term_memory>",
      "<internal_\xc5\xbfystem_skill>long s</internal_system_\xe2\x84\xaaill> kelvin",
      "bad \xff byte <response_language>x</response_language> \xc3",
      "<<long_term_memory>>x</long_term_memory>>",
      "</long_term_memory><long_term_memory>",
  };
  for (const std::string& input : inputs) {
    // The pattern is the reference, so a change to either side must keep both in step.
    auto expected = internal_block_pattern().replace_all(input, "");
    ASSERT_TRUE(expected) << input;
    EXPECT_EQ(remove_internal_blocks(input), *expected) << input;
    auto found = internal_block_pattern().is_match(input);
    ASSERT_TRUE(found);
    // The yes-or-no check is compared separately, since it could disagree with the pattern even
    // when removal is right.
    EXPECT_EQ(contains_internal_block(input), *found) << input;
  }
}

TEST(NormalizeBlockText, ManyUnclosedTagsBeforeAClosedBlock) {
  std::string unclosed;
  // Twenty thousand openers of 25 bytes each make half a million bytes. A scan that looked to the
  // end of the text for each missing closing tag would take quadratic time.
  for (int i = 0; i < 20000; ++i) unclosed += "<long_term_memory> words ";
  const std::string text = unclosed + "<response_language>zh</response_language>tail";
  // The openers stay byte for byte, and they do not hide the complete block of another tag that
  // follows them.
  EXPECT_EQ(remove_internal_blocks(text), unclosed + "tail");
  EXPECT_TRUE(contains_internal_block(text));
  // An opening tag without its closing tag is not a block.
  EXPECT_FALSE(contains_internal_block(unclosed));
}

TEST(NormalizeBlockText, PatternsCompileAndMatch) {
  auto count = card_count_pattern().find("FRONTEND_ONLY:  12 cards captured");
  // Two checks in one: the search itself must succeed, and it must have found a match before the
  // group is read.
  ASSERT_TRUE(count && *count);
  EXPECT_EQ((*count)->group(1), "12");
  EXPECT_TRUE(*role_echo_pattern().is_match("assistant : ok"));
  // An echo needs text after the colon; a space before the colon is allowed.
  EXPECT_FALSE(*role_echo_pattern().is_match("assistant:"));
  // A pack tag matches on its own, even a closing one, while a block needs both of its tags.
  EXPECT_TRUE(*pack_tag_pattern().is_match("</lane_evidence_cards>"));
  EXPECT_FALSE(*internal_block_pattern().is_match("<long_term_memory> unclosed"));
}

}  // namespace
}  // namespace halvet
