// The model's search statistics removed, and the system's search traceability section.
#include <gtest/gtest.h>

#include "chat/evidence/search_traceability.h"

namespace halvet {
namespace {

// Covers the search statistics of an answer from both sides: the section the system writes from
// metric units, and the removal of statistics lines the model wrote itself. summary_unit() and
// overlap_unit() build units with just the fields the section prints. Further tests fix when an
// answer needs the section, which language it takes, and that very long lines come through the
// removal unchanged.
ArtifactMetricUnit summary_unit(std::optional<std::string> query, Json metrics) {
  ArtifactMetricUnit unit;
  unit.metric_kind = ArtifactMetricKind::search_summary;
  unit.tool_name = "mcp_lumetra__search";
  unit.query = std::move(query);
  unit.metrics = std::move(metrics);
  return unit;
}

ArtifactMetricUnit overlap_unit(Json metrics) {
  ArtifactMetricUnit unit;
  unit.metric_kind = ArtifactMetricKind::search_overlap;
  unit.metrics = std::move(metrics);
  return unit;
}

TEST(SearchTraceability, SectionsByteForByte) {
  // Summaries are listed before overlaps although an overlap comes first here, and the two kinds
  // are numbered separately as SS and SO. Counts are cut to whole numbers and not below zero:
  // 120.7 gives 120 and -5 gives 0. The string "7" is not taken as a count, so its field is left
  // out. A missing query falls back to the tool name, and a query of 100 characters is cut to 80
  // plus "...". A missing pool prints "?", a missing recall prints nothing.
  const std::vector<ArtifactMetricUnit> units{
      overlap_unit(Json{{"n_k", 40}, {"chapman_estimate", 99.456}, {"recall_estimate", 0.375}}),
      summary_unit("graphene", Json{{"returned_count", 20}}),
      summary_unit(std::nullopt, Json{{"matched_total", 120.7}, {"returned_count", -5}, {"total_count", 9}}),
      summary_unit(std::string(100, 'q'), Json{{"returned_count", "7"}}),
      overlap_unit(Json{{"chapman_estimate", 1}}),
  };
  EXPECT_EQ(*append_search_traceability(units, false),
            "## Search Traceability\n\n"
            "The following counts are system-generated from persisted search runs. Labels such as `[SS1]` and `[SO1]` "
            "are local trace keys within this answer.\n\n"
            "- [SS1] Query: \"graphene\" | Returned: 20\n"
            "- [SS2] Query: \"mcp_lumetra__search\" | Matched: 120 | Returned: 0 | Total available: 9\n"
            "- [SS3] Query: \"" + std::string(80, 'q') + "...\"\n"
            "- [SO1] Overlap estimate: Pool A: 40 | Pool B: ? | Overlap: ? | Chapman: 99.46 | Recall: 0.3750\n"
            "- [SO2] Overlap estimate: Pool A: ? | Pool B: ? | Overlap: ? | Chapman: 1.00");
  EXPECT_EQ(*append_search_traceability({units[1], units[0]}, true),
            "## 检索统计\n\n"
            "以下统计由系统根据持久化检索结果自动生成；每行对应一次检索批次，标签如 `[SS1]` / `[SO1]` 仅为本回答内的追溯编号。\n\n"
            "- [SS1] 检索词：\"graphene\"；返回条数 20\n"
            "- [SO1] 重叠估计：样本池A 40；样本池B ?；交集 ?；Chapman估计 99.46；召回率估计 0.3750");
  EXPECT_EQ(append_search_traceability({}, false), std::nullopt);
}

TEST(SearchTraceability, WhenNeededAndInWhichLanguage) {
  // A single summary is not enough even with a report heading, two are, and a single overlap is
  // enough. In each case the answer must also look like a report or be long.
  const std::vector<ArtifactMetricUnit> one{summary_unit("a", Json::object())};
  const std::vector<ArtifactMetricUnit> two{one[0], one[0]};
  const std::vector<ArtifactMetricUnit> overlap{overlap_unit(Json::object())};
  EXPECT_FALSE(answer_needs_traceability({}, "## report"));
  EXPECT_FALSE(answer_needs_traceability(one, "## report"));
  EXPECT_FALSE(answer_needs_traceability(two, "short answer"));
  for (const char* answer : {"## Findings", "A REPORT", "报告", "see 查全率", "Search Statistics"})
    EXPECT_TRUE(answer_needs_traceability(two, answer)) << answer;
  // Length alone is enough from 900 characters on; 899 falls short.
  EXPECT_TRUE(answer_needs_traceability(two, std::string(900, 'x')));
  EXPECT_FALSE(answer_needs_traceability(two, std::string(899, 'x')));
  EXPECT_TRUE(answer_needs_traceability(overlap, "the report"));

  EXPECT_TRUE(traceability_in_chinese(" CN ", "plain"));
  EXPECT_TRUE(traceability_in_chinese("zh-Hans", "plain"));
  // Chinese text decides even when the language is given as "en". The Japanese answer also holds
  // Han characters but must not count as Chinese.
  EXPECT_TRUE(traceability_in_chinese("en", "关于检索"));
  EXPECT_FALSE(traceability_in_chinese("ja", "日本語の回答"));
}

TEST(SearchTraceability, StripsTheModelsStatistics) {
  // A statistics heading takes its whole section with it up to the next heading, blank lines
  // included, but the same words in bold are not a heading. Single lines go by their wording:
  // "TOTAL_HITS: 5000" is removed and "Total hits: 5000" stays. Lines under a Sources heading are
  // kept, yet a heading indented by four blanks does not open that protection, so returned_count
  // goes in the last row.
  const std::pair<std::string, std::string> rows[] = {
      {"Intro\r\n## Search Statistics\r\nMatched 5\r\n\r\nmore\r\n## Conclusion\r\nDone.",
       "Intro\n## Conclusion\nDone."},
      {"**检索统计**\nok", "**检索统计**\nok"},
      {"a\nTOTAL_HITS: 5000\nb", "a\nb"},
      {"a\n命中 1,234 条结果\nb", "a\nb"},
      {"a\nTotal hits: 5000\nb", "a\nTotal hits: 5000\nb"},
      {"a\n查全率约为 80%\n查全率 80%\nb", "a\n查全率约为 80%\nb"},
      {"The search found more results, see below", ""},
      {"## Sources\n- [S1] matched_total 5\nreturned_count: 3", "## Sources\n- [S1] matched_total 5\nreturned_count: 3"},
      {"    ## Sources\nreturned_count: 3", "## Sources"},
  };
  for (const auto& [answer, expected] : rows) EXPECT_EQ(strip_model_traceability_section(answer), expected) << answer;
}

// Hostile answers end at the match limit (counted as no match, the line kept) instead of
// stalling the turn.
TEST(SearchTraceability, HostileAnswersKeepTheirLines) {
  // Both inputs start with a word that statistics lines use and then run on for thousands of
  // characters without completing one, which makes a backtracking pattern try a great many splits.
  std::string words = "found";
  for (int i = 0; i < 4000; ++i) words += " word";
  for (const std::string& answer : {"recall" + std::string(16000, ' ') + "x", words})
    EXPECT_EQ(strip_model_traceability_section(answer), answer);
}

}  // namespace
}  // namespace halvet
