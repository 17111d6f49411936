// The model's sources section: markers, sections, source lines and the cited sources.
#include <gtest/gtest.h>

#include "chat/evidence/model_sources.h"

namespace halvet {
namespace {

// Follows the model's sources section from raw answer text to the list of cited sources. Lines are
// split off the body, turned into cards, and resolved against a registry of known cards by link or
// by label. A second path skips the section and picks cards from the markers in the text. The card
// helper derives title and link from the source id, so a link in a test line can be matched to
// exactly one registry card.
EvidenceCard card(std::string id, std::string source_id, std::string locator = "result") {
  EvidenceCard c;
  c.id = std::move(id);
  c.source_type = "web";
  c.source_id = std::move(source_id);
  // Reads c.source_id because the parameter was moved from on the line before.
  c.source_title = "Title " + c.source_id;
  c.url_or_path = "https://example.com/" + c.source_id;
  c.canonical_url = c.url_or_path;
  c.locator = std::move(locator);
  c.claim = "claim";
  return c;
}

TEST(ModelSources, CitationMarkers) {
  EXPECT_EQ(find_citation_markers("[S1,S2] and [s2]"), (std::vector<std::string>{"S1", "S2", "S2"}));
  // Only the first bracket gives a label; zero, a missing number and a range give none.
  EXPECT_EQ(find_citation_markers("[S1, S1, s01] [S0] [S] [S1-S3]"), (std::vector<std::string>{"S1"}));
}

TEST(ModelSources, SplitSections) {
  const AnswerSections plain = split_answer_sections("  Body\n\n\n\n\nmore  ");
  EXPECT_EQ(plain.body, "Body\n\nmore");
  EXPECT_TRUE(plain.source_lines.empty());
  // The verification section disappears with its content. A bold line such as "**Other**" does not
  // end the sources section, but the "## Next steps" heading does, and the text from there returns
  // to the body. Windows line ends become plain ones.
  const AnswerSections split = split_answer_sections(
      "Body\r\n## Verification\r\nchecked\r\n**Sources**:\r\n- [S1] web a\r\n**Other**\r\nclosing\r\n## Next steps\r\nlater");
  EXPECT_EQ(split.body, "Body\n## Next steps\nlater");
  EXPECT_EQ(split.source_lines, (std::vector<std::string>{"- [S1] web a", "**Other**", "closing"}));
}

TEST(ModelSources, CardFromALine) {
  // The unclosed quote makes the title swallow the rest of the line, yet locator and retrieved_at
  // are still found in it, the date without the final full stop.
  const std::optional<EvidenceCard> built =
      card_from_model_source_line("- [s03] web site, \"A Title, unclosed, locator: page 2, retrieved_at: 2026-01-02.");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->id, "S3");
  EXPECT_EQ(built->source_title, "A Title, unclosed, locator: page 2, retrieved_at: 2026-01-02.");
  EXPECT_EQ(built->retrieved_at, "2026-01-02");
  EXPECT_EQ(built->locator, "locator: page 2");
  EXPECT_EQ(built->evidence_kind, "model_sources_appendix");
  EXPECT_EQ(built->source_type, "web");
  const std::optional<EvidenceCard> plain = card_from_model_source_line("[S4] Lighthouse Facts - https://a.example/page");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->id, "S4");
  EXPECT_EQ(plain->url_or_path, "https://a.example/page");
  // Without a kind or a quoted title the defaults step in, and the id is built from the remaining
  // text in its upper-case comparison form.
  const std::optional<EvidenceCard> bare = card_from_model_source_line("1. [S2] something plain");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->source_title, "Source detail");
  EXPECT_EQ(bare->source_type, "source");
  EXPECT_EQ(bare->source_id, "model:SOMETHING PLAIN");
  // Statistics and provenance lines are not sources, a label of digits only is refused, and a
  // bracket followed directly by parentheses is a link.
  for (const char* line : {"- [S1] Search summary: 3 rows", "- [S1] matched_total 5 in artifact:x",
                           "- [S1] tool provenance: y", "- [12] a", "[S1](https://a.example) a link"})
    EXPECT_FALSE(card_from_model_source_line(line)) << line;
}

TEST(ModelSources, CollectAndSelect) {
  const std::vector<EvidenceCard> registry{card("S1", "web:a"), card("S2", "web:b"), card("S3", "web:c")};
  // The repeated S3 line adds nothing, and neither S4 line yields a source, the registry having no
  // S4 card to fall back on. S2 comes out before S3 although its line is last.
  const std::vector<EvidenceCard> collected = collect_cited_sources(
      "Text [S3]\n## Sources\n- [S3] web, https://example.com/web:c\n- [s3] again\n- [S4] Search summary: x\n"
      "- [S4] web b\n- [S2] unknown thing",
      registry);
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_EQ(collected[0].id, "S2");
  EXPECT_EQ(collected[0].source_id, "web:b");  // falls back to the card carrying the label
  EXPECT_EQ(collected[1].id, "S3");
  EXPECT_EQ(collected[1].source_id, "web:c");  // matched by its link

  // Here the order is that of first citation, S3 before S1; the repeated S3 counts once and the
  // unregistered S9 is skipped.
  const std::vector<EvidenceCard> selected = select_cited_sources("See [S3] and [S1, S3] and [S9].", registry);
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[0].id, "S3");
  EXPECT_EQ(selected[1].id, "S1");
  EXPECT_TRUE(select_cited_sources("nothing cited", registry).empty());
}

TEST(ModelSources, MarkersOfSummariesAreDropped) {
  // The locator argument makes S2 a search summary, the one card whose markers must go.
  std::vector<EvidenceCard> sources{card("S1", "web:a"), card("S2", "metric:x", "search_summary")};
  const std::string answer = "A [S1, S2] b [S2] c [s1, s3] d [S0]";
  // With no summary among the sources the answer comes back unchanged, even its spacing and the
  // unregistered S2 and S3. In the second call S3 and S0 also survive, so being unregistered is no
  // reason to drop a label.
  EXPECT_EQ(check_citation_markers(answer, {sources[0]}), answer);
  // The line is tidied as normalisation tidies it: the emptied marker's blanks join.
  EXPECT_EQ(check_citation_markers(answer, sources), "A [S1] b c [S1,S3] d [S0]");
}

}  // namespace
}  // namespace halvet
