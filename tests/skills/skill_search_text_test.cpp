// The skill service's two search predicates: ASCII letters folded, both sides trimmed, the
// text looked for anywhere in a field.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "skills/skill_listing.h"

namespace halvet {
namespace {

// Folding stops at ASCII, so "émile" misses "Émile": the accented capital is compared byte for
// byte.
TEST(SkillSearchText, QueriesFoldOnlyAsciiLettersAndMatchInsideAnyField) {
  SkillListItem row;
  row.name = "docs";
  row.alias = "d";
  row.description = "Read pdf files";
  row.author = " Émile ";
  row.version = "1.2.0";
  // A missing or blank query is no filter and lets the row through. "1.2" shows that the version
  // is searched too.
  const struct {
    std::optional<std::string> query;
    bool matches;
  } rows[] = {
      {std::nullopt, true}, {"   ", true},    {"PDF", true},    {" pdf files ", true}, {"1.2", true},
      {"émile", false},     {"Émile", true},  {"word", false},  {"DOCS", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query.value_or("(none)"));
    EXPECT_EQ(skill_summary_matches_query(r.query, row), r.matches);
  }

  SkillSummary summary;
  summary.entry.name = "pdf-tools";
  summary.display_name = "PDF Tools";
  summary.description = "Merge documents";
  // Unlike the list query above, an empty lookup text matches nothing; otherwise looking up an
  // empty name would find each skill.
  EXPECT_FALSE(skill_matches_lookup_text("", summary));
  EXPECT_TRUE(skill_matches_lookup_text("pdf-to", summary));
  EXPECT_TRUE(skill_matches_lookup_text("merge", summary));
  EXPECT_FALSE(skill_matches_lookup_text("split", summary));
}

}  // namespace
}  // namespace halvet
