// Source list lines with their labels, the varied card choice and lineage detection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/evidence/citation_units.h"
#include "chat/evidence/model_sources.h"
#include "chat/evidence/source_list.h"
#include "chat/evidence/source_registry.h"

namespace halvet {
namespace {

// Follows evidence cards on their way into an answer's source list: a varied choice among
// artifacts, a free label for each new entry, the printed line, and the citation unit made from a
// card. The list context holds the used labels, lines and cards, and the counter is advanced by
// the caller's reference, so both must be carried from one entry to the next. Further tests read
// references to earlier artifacts out of plain text.
EvidenceCard web_card(std::string id, std::optional<std::string> artifact) {
  EvidenceCard card;
  card.id = std::move(id);
  card.source_type = "web";
  card.source_id = "url:" + card.id;
  card.source_title = "Title " + card.id;
  card.url_or_path = "https://example.com/" + card.id;
  card.locator = "document";
  card.retrieved_at = "2026-01-02T03:04:05+00:00";
  card.artifact_ref = std::move(artifact);
  return card;
}

TEST(SourceList, DiverseCardsTakeOneArtifactAtATime) {
  const std::vector<EvidenceCard> cards{web_card("A1", "A"), web_card("A2", "A"), web_card("A3", "A"),
                                        web_card("B1", "B")};
  std::vector<std::string> ids;
  // One card is taken per artifact in each round: A1 and B1 first, then A2 fills the third place.
  // A3 is left out by the limit.
  for (const EvidenceCard& card : select_diverse_cards(cards, {}, 3)) ids.push_back(card.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"A1", "B1", "A2"}));
  EXPECT_TRUE(select_diverse_cards(cards, {}, 0).empty());

  std::vector<EvidenceCard> labelled{web_card("S1", "A"), web_card("S2", "A"), web_card("S3", "B")};
  ids.clear();
  // The card whose label is already in use is skipped, so two cards come back although five were
  // allowed.
  for (const EvidenceCard& card : select_diverse_cards(labelled, {"S1"}, 5)) ids.push_back(card.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"S2", "S3"}));
}

TEST(SourceList, NextFreeLabelSkipsTakenLabels) {
  LabelSet used{"S1", "S2"};
  std::uint32_t counter = 1;
  EXPECT_EQ(next_free_label(used, counter), "S3");
  // The counter moves past the label just given, and the label joins the set, so the next call
  // cannot hand out S3 again.
  EXPECT_EQ(counter, 4u);
  EXPECT_TRUE(used.contains("S3"));
}

TEST(SourceList, EntriesTakeFreeLabelsAndRenderTheirLines) {
  SourceListContext context;
  // S3 is taken before the card arrives, so the entry gets S7 from the counter instead of its own
  // id.
  context.used_labels = {"S3"};
  std::uint32_t counter = 7;
  EvidenceCard card = web_card("S3", std::nullopt);
  card.citation_unit_id = "cu_0001";
  card.artifact_ref = "tr_1";
  EXPECT_FALSE(append_source_list_entry(context, card, std::nullopt, counter));
  EXPECT_EQ(counter, 8u);
  ASSERT_EQ(context.lines.size(), 1u);
  EXPECT_EQ(context.lines[0].first,
            "- [S7] web url:S3, \"Title S3\", https://example.com/S3, locator: document, retrieved_at: "
            "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(context.lines[0].second, EvidenceLane::public_web);
  EXPECT_EQ(context.cards[0].id, "S7");
  EXPECT_EQ(card.id, "S3");  // the card itself is not relabelled
  // The same citation unit and artifact is already listed.
  EvidenceCard again = card;
  // A new id does not make a new entry: the repeat is recognised by unit and artifact. The return
  // value true means it was listed before.
  again.id = "S9";
  EXPECT_TRUE(append_source_list_entry(context, again, std::nullopt, counter));
  EXPECT_EQ(context.lines.size(), 1u);
}

TEST(SourceList, LineForms) {
  struct Row {
    const char* name;
    EvidenceCard card;
    std::string expected;
  };
  EvidenceCard summary;
  summary.id = "S1";
  summary.evidence_kind = "search_summary";
  summary.claim = "12 hits";
  summary.retrieved_at = "t";
  EvidenceCard patent;
  patent.id = "S2";
  patent.source_type = "Patent";
  patent.source_id = "patent:x";
  patent.patent_number = "cn114514810-a";
  patent.source_title = std::string(130, 'a');
  patent.retrieved_at = "t";
  EvidenceCard untrimmed = patent;
  untrimmed.source_type = "patent ";
  untrimmed.source_title = "T";
  // The patent form needs the type "patent" in any case but without extra blanks; with "patent "
  // the line falls back to the generic form and the source id. The number is normalised, and a
  // title of 130 characters is cut to 120 plus "...". An empty URL or locator keeps its place
  // between the commas.
  const Row rows[] = {
      {"search summary without artifact", summary, "- [S1] Search summary: 12 hits, artifact: -, retrieved_at: t"},
      {"patent identifier and cut title", patent,
       "- [S2] Patent CN114514810A, \"" + std::string(120, 'a') + "...\", , locator: , retrieved_at: t"},
      {"type with a blank shows the source id", untrimmed, "- [S2] patent  patent:x, \"T\", , locator: , retrieved_at: t"},
  };
  for (const Row& row : rows) {
    // A fresh context for each row, because the two patent rows share the id S2 and the second
    // would otherwise have to take another label.
    SourceListContext context;
    std::uint32_t counter = 1;
    append_source_list_entry(context, row.card, std::nullopt, counter);
    ASSERT_EQ(context.lines.size(), 1u) << row.name;
    EXPECT_EQ(context.lines[0].first, row.expected) << row.name;
  }
}

TEST(SourceList, LineageReferences) {
  struct Row {
    const char* text;
    bool lineage;
  };
  // A field counts when its name stands alone and its value looks like a stored reference. "none"
  // and a blank do not qualify, and "mysource_artifact_ref" does not match although it ends in a
  // known name.
  const Row rows[] = {
      {"derived_from: tool_results/run.json", true}, {"lineage_ref=tr_req-12", true},
      {"derived_from=none", false},                  {"upstream_artifact_ref= ", false},
      {"mysource_artifact_ref=artifact_1", false},   {"x; input_artifact_refs=\"@session/data/a\"", true},
  };
  for (const Row& row : rows) EXPECT_EQ(has_lineage_reference(row.text), row.lineage) << row.text;
  // The key is matched without regard to case, and the quotes and bracket around the value are
  // removed.
  EXPECT_EQ(find_text_field_value("a KEY: 'Value]' b", "key"), "Value");
  EXPECT_TRUE(is_tool_provenance_text("Tool provenance: web_fetch"));
  // A recovery_ref counts as provenance together with a tool_bundles path; the next check shows it
  // is not enough alone.
  EXPECT_TRUE(is_tool_provenance_text("see recovery_ref=x in @session/tool_bundles/a"));
  EXPECT_FALSE(is_tool_provenance_text("recovery_ref=x"));
}

TEST(SourceList, CitationUnitOfACard) {
  EvidenceCard card = web_card("S1", std::nullopt);
  card.evidence_kind = "fetch_record";
  card.source_type = "Web";
  const ArtifactCitationUnit unit = make_citation_unit("sess", "tr_1", 0, card);
  EXPECT_EQ(unit.unit_id, "cu_0001");
  EXPECT_EQ(unit.unit_kind, ArtifactCitationUnitKind::web_result);
  // The unit id is the index plus one, padded to four digits but never cut: index 0 gives cu_0001
  // and 12344 gives cu_12345.
  EXPECT_EQ(make_citation_unit("sess", "tr_1", 12344, card).unit_id, "cu_12345");
}

}  // namespace
}  // namespace halvet
