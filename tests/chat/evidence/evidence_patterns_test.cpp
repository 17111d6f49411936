// The evidence pattern table, citation markers and the match-limit behaviour.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/evidence/answer_markdown.h"
#include "chat/evidence/evidence_patterns.h"
#include "chat/evidence/model_sources.h"
#include "support/isolated_home.h"
#include "support/log_events.h"

namespace halvet {
namespace {

// Feeds short strings to the evidence patterns and checks what they accept and refuse, mostly
// through the matches helper. Citation markers are also read into labels, which is stricter than
// matching the pattern. The last test drives a whole normalisation pass into the match limit and
// reads the resulting warning from the log of an isolated home.
bool matches(const EvidencePattern& pattern, std::string_view text) { return pattern_matches(pattern, text, "test"); }

TEST(EvidencePatterns, CitationMarkers) {
  // Repeats are dropped within one bracket but kept across brackets, so S2 appears twice here,
  // while "[S1, S1, s01]" gives one S1 once case and leading zeros are levelled.
  EXPECT_EQ(find_citation_markers("[S1,S2] and [s2]"), (std::vector<std::string>{"S1", "S2", "S2"}));
  EXPECT_EQ(find_citation_markers("x [S1, S1, s01] y"), (std::vector<std::string>{"S1"}));
  EXPECT_EQ(marker_labels("[S1, s1 , S0, x]"), (std::vector<std::string>{"S1"}));
  EXPECT_EQ(marker_labels("[s01, S2, s1]"), (std::vector<std::string>{"S1", "S2"}));
  // The pattern accepts "[S0]", yet it yields no label, so a pattern match does not promise a
  // label.
  EXPECT_TRUE(matches(citation_pattern(), "[S0]"));
  EXPECT_TRUE(find_citation_markers("[S0]").empty());
  for (const char* text : {"[S]", "[S1-S3]", "[S1; S2]"}) EXPECT_FALSE(matches(citation_pattern(), text)) << text;
  EXPECT_TRUE(matches(citation_pattern(), "[ S3 ,S4 ]"));
}

TEST(EvidencePatterns, FallbackPatentToken) {
  struct Row {
    const char* text;
    bool found;
  };
  // A Chinese character directly before the number blocks the match, as a Latin letter does, and
  // lower case is refused. find_standalone_token is looser on both points.
  const Row rows[] = {{"专利CN114514810A", false},  {"专利 CN114514810A", true}, {"(CN114514810A)", true},
                      {"cn114514810a", false},     {"US10123456B2 granted", true}, {"XCN114514810A", false}};
  for (const Row& row : rows) EXPECT_EQ(matches(fallback_patent_token_pattern(), row.text), row.found) << row.text;
}

TEST(EvidencePatterns, SectionHeadings) {
  struct Row {
    const char* line;
    bool sources;
  };
  // The whole line must be the heading. Three leading blanks are accepted and four are not; a
  // colon may follow the closing asterisks but not stand inside them.
  const Row rows[] = {
      {"**References**：", true}, {"### 参考", true},        {"## Sources", true},   {"Sources:", true},
      {"   ## 来源", true},        {"## Sources and methods", false}, {"**Sources:**", false},
      {"    ## Sources", false},   {"## Sources\nmore", false},
  };
  for (const Row& row : rows) EXPECT_EQ(matches(sources_section_heading_pattern(), row.line), row.sources) << row.line;
  EXPECT_TRUE(matches(data_source_section_heading_pattern(), "## 数据来源"));
  EXPECT_TRUE(matches(verification_section_heading_pattern(), "**Verification**"));
  EXPECT_TRUE(matches(search_traceability_section_heading_pattern(), "### 检索统计："));
}

TEST(EvidencePatterns, TableSeparatorCells) {
  for (const char* cell : {"---", ":---:", "----:"}) EXPECT_TRUE(matches(table_separator_pattern(), cell)) << cell;
  // The last cell shows that a trailing line break is not overlooked at the end of the match.
  for (const char* cell : {"--", ": ---", "---\n"}) EXPECT_FALSE(matches(table_separator_pattern(), cell)) << cell;
}

TEST(EvidencePatterns, AHitLimitLeavesTheTextAndWarnsOncePerPass) {
  testing::IsolatedHome home;
  // A "#" heading of thousands of blanks that fails at its end backtracks past the limit.
  const std::string hostile = "#" + std::string(20000, ' ') + "sources x";
  // Two such lines in one answer show that the warning is given per pass and not per line.
  const std::string answer = hostile + "\n" + hostile;
  const NormalizedAnswer normalized = normalize_answer_markdown(answer, {"S1"});
  // A line whose match was cut short is kept as ordinary text, with its long run of blanks intact.
  EXPECT_EQ(normalized.text, answer);
  EXPECT_EQ(normalized.unknown_labels, 0u);
  EXPECT_EQ(testing::lines_with(home.log_text(), "sources section heading hit its match limit in answer markdown")
                .size(),
            1u);
}

}  // namespace
}  // namespace halvet
