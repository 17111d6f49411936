// Cleaning of text that goes back into a prompt: the main cases as a table.
#include <gtest/gtest.h>

#include <string>

#include "chat/transcript/block_text.h"

namespace halvet {
namespace {

TEST(NormalizeBlockText, Cases) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Row rows[] = {
      {"blank kept as it is", "   ", "   "},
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
      {"indent kept, trailing space dropped", "  indented  \t\nnext", " indented\nnext"},
  };
  for (const Row& row : rows) EXPECT_EQ(normalize_block_text(row.input), row.expected) << row.name;
}

TEST(NormalizeBlockText, PatternsCompileAndMatch) {
  auto count = card_count_pattern().find("FRONTEND_ONLY:  12 cards captured");
  ASSERT_TRUE(count && *count);
  EXPECT_EQ((*count)->group(1), "12");
  EXPECT_TRUE(*role_echo_pattern().is_match("assistant : ok"));
  EXPECT_FALSE(*role_echo_pattern().is_match("assistant:"));
  EXPECT_TRUE(*pack_tag_pattern().is_match("</lane_evidence_cards>"));
  EXPECT_FALSE(*internal_block_pattern().is_match("<long_term_memory> unclosed"));
}

}  // namespace
}  // namespace halvet
