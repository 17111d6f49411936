// The working set layer: its fields, the anchor budget and tiers, the usable sources and
// the selection of citation anchors over web aggregates and other sources.
#include "chat/step/working_set_layer.h"
#include "chat/evidence/evidence_lanes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/evidence/source_label.h"

namespace halvet {
namespace {

// The number makes the id, source and title distinct, so a card can be known by its id. The claim
// has 100 characters, longer than a compact preview. Without a kind the card is an ordinary
// source, and it names no artifact.
EvidenceCard registry_card(int n, std::optional<std::string> kind = std::nullopt) {
  EvidenceCard card;
  card.id = "S" + std::to_string(n);
  card.source_id = "doc-" + std::to_string(n);
  card.source_title = "Title " + std::to_string(n);
  card.source_type = "web";
  card.claim = std::string(100, 'c');
  card.evidence_kind = std::move(kind);
  return card;
}

// The pointers borrow from `cards`, so that vector must outlive them and must not grow meanwhile.
// A temporary vector lasts to the end of the full expression, which is enough when the result is
// used at once.
std::vector<const EvidenceCard*> card_pointers(const std::vector<EvidenceCard>& cards) {
  std::vector<const EvidenceCard*> out;
  for (const EvidenceCard& card : cards) out.push_back(&card);
  return out;
}

TEST(WorkingSetLayer, AnchorBudget) {
  struct Case {
    std::uint64_t budget;
    std::uint64_t available;
    std::uint64_t max;
    std::string_view tier;
    std::uint64_t preview;
  };
  // The count is the smaller of what is available and a cap, 25 at a budget of 64000 and 32 at the
  // larger ones. The tier follows: up to 8 is compact, 9 to 12 standard, 13 to 16 expanded, 17 and
  // more wide. So 40 sources at 64000 give 25 anchors in the wide tier. The largest 64-bit budget
  // checks that the cap holds at the end of the range.
  const Case cases[] = {
      {64000, 40, 25, "wide", 200},     {200000, 40, 32, "wide", 200},   {64000, 3, 3, "compact", 80},
      {64000, 0, 0, "compact", 80},     {64000, 8, 8, "compact", 80},    {64000, 9, 9, "standard", 120},
      {64000, 12, 12, "standard", 120}, {64000, 13, 13, "expanded", 160}, {64000, 16, 16, "expanded", 160},
      {64000, 17, 17, "wide", 200},     {UINT64_MAX, 100, 32, "wide", 200},
  };
  for (const Case& c : cases) {
    const CitationAnchorBudget b = citation_anchor_budget(c.budget, c.available);
    EXPECT_EQ(b.max_anchor_count, c.max) << c.budget << " " << c.available;
    EXPECT_EQ(b.tier, c.tier) << c.budget << " " << c.available;
    EXPECT_EQ(b.claim_preview_chars, c.preview) << c.budget << " " << c.available;
    // The available count is reported as given, not capped: it stays 40 where the maximum is 25.
    EXPECT_EQ(b.available_anchor_count, c.available);
  }
}

TEST(WorkingSetLayer, UsableSourcesAndLanes) {
  // Card 1 is a search metric by its kind and card 3 by its source type, whose capitals must not
  // matter. Only card 2 is left as a source.
  std::vector<EvidenceCard> registry = {registry_card(1, "search_summary"), registry_card(2), registry_card(3)};
  registry[2].source_type = "Search_Overlap";
  EXPECT_TRUE(is_search_summary_entry(registry[0]));
  EXPECT_TRUE(is_search_summary_entry(registry[2]));
  EXPECT_FALSE(is_search_summary_entry(registry[1]));
  // The expected values are addresses in `registry`, so the result must point at the caller's
  // cards and not at copies.
  EXPECT_EQ(usable_sources(registry), (std::vector<const EvidenceCard*>{&registry[1]}));
  // Tool summaries are used when nothing else is left, search metrics never.
  for (auto summary : {+[](EvidenceCard& c) { c.claim = "Search summary: 40 rows"; },
                       +[](EvidenceCard& c) { c.source_id = "artifact:a1"; },
                       +[](EvidenceCard& c) { c.locator = "full_output"; }}) {
    // Each round starts from a fresh copy, so card 2 carries just one of the three signs of a tool
    // summary at a time.
    std::vector<EvidenceCard> summaries = registry;
    summary(summaries[1]);
    EXPECT_EQ(usable_sources(summaries), (std::vector<const EvidenceCard*>{&summaries[1]}));
    std::vector<EvidenceCard> beside = summaries;
    // Adding a card can move the whole vector, so the address of the new card is taken after the
    // push. With an ordinary source present, the tool summary is no longer used.
    beside.push_back(registry_card(4));
    EXPECT_EQ(usable_sources(beside), (std::vector<const EvidenceCard*>{&beside[3]}));
  }

  const std::vector<EvidenceCard> mixed = {registry_card(1, "web_aggregate_summary"), registry_card(2)};
  EXPECT_EQ(web_aggregate_sources(card_pointers(mixed)), (std::vector<const EvidenceCard*>{&mixed[0]}));
  EXPECT_EQ(non_aggregate_sources(card_pointers(mixed)), (std::vector<const EvidenceCard*>{&mixed[1]}));
}

TEST(WorkingSetLayer, SelectionOverAggregatesAndOthers) {
  const std::vector<EvidenceCard> three = {registry_card(1, "web_aggregate_summary"), registry_card(2, "web_aggregate_summary"),
                                           registry_card(3)};
  auto registry = citation_anchor_registry(card_pointers(three), 64000);
  ASSERT_TRUE(registry);
  EXPECT_EQ((*registry)["mode"], "citation_anchor_registry_v1");
  // Three sources are under the cap and under the limit of the compact tier, which gives 3 anchors
  // and a preview setting of 80.
  EXPECT_EQ((*registry)["registry_budget"],
            (Json{{"available_anchor_count", 3}, {"claim_preview_chars", 80}, {"max_anchor_count", 3},
                  {"mode", "compact"}, {"selected_anchor_count", 3}}));
  const Json& anchors = (*registry)["anchors"];
  ASSERT_EQ(anchors.size(), 3u);
  EXPECT_EQ(anchors[0]["marker"], "S1");
  EXPECT_EQ(anchors[1]["marker"], "S2");
  EXPECT_EQ(anchors[2]["marker"], "S3");
  // The preview keeps 61 of the 100 characters and adds three dots, 64 in all, which is less than
  // the 80 in the budget record.
  EXPECT_EQ(anchors[0]["claim_preview"], std::string(61, 'c') + "...");
  EXPECT_EQ(anchors[0]["traceability"], "aggregate_summary");
  // A card without an artifact still has the member, with null as its value.
  EXPECT_EQ(anchors[2]["artifact_ref"], nullptr);

  // Six aggregates and one other at T = 5: four aggregates leave room for the other.
  std::vector<EvidenceCard> many;
  for (int i = 1; i <= 6; ++i) many.push_back(registry_card(i, "web_aggregate_summary"));
  many.push_back(registry_card(7));
  const std::vector<const EvidenceCard*> picked = select_citation_sources(card_pointers(many), 5);
  ASSERT_EQ(picked.size(), 5u);
  // The ordinary source comes after the aggregates, in the last of the five places.
  EXPECT_EQ(picked[4]->id, "S7");
  // With others absent the aggregates fill the whole count.
  EXPECT_EQ(select_citation_sources(card_pointers(std::vector<EvidenceCard>(many.begin(), many.begin() + 6)), 5)
                .size(),
            5u);
  // A marker is never taken twice across the passes.
  std::vector<EvidenceCard> twins = {registry_card(1), registry_card(1), registry_card(2)};
  // Three are asked for, but two cards share the marker S1, so the result is shorter than the
  // count.
  EXPECT_EQ(select_citation_sources(card_pointers(twins), 3).size(), 2u);
  // Each pass takes one card per artifact: two cards of one artifact give one anchor
  // while another artifact is left.
  std::vector<EvidenceCard> shared = {registry_card(1), registry_card(2), registry_card(3)};
  // S1 and S2 now share an artifact. For two places S1 is taken, S2 is passed over and S3 follows.
  shared[0].artifact_ref = shared[1].artifact_ref = "a1";
  const std::vector<const EvidenceCard*> diverse = select_citation_sources(card_pointers(shared), 2);
  ASSERT_EQ(diverse.size(), 2u);
  EXPECT_EQ(diverse[0]->id, "S1");
  EXPECT_EQ(diverse[1]->id, "S3");
}

TEST(WorkingSetLayer, Fields) {
  WorkingSetInputs inputs;
  inputs.input_budget = 64000;
  // A budget alone gives no layer: the result is empty until there is something to put in it.
  EXPECT_FALSE(build_working_set_layer(inputs));

  MemoryOverlay memory;
  memory.message = make_text_message("user", "<long_term_memory>\ntea\n</long_term_memory>");
  inputs.memory = &memory;
  auto layer = build_working_set_layer(inputs);
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->kind, ScaffoldKind::working_set);
  // This refers into `layer`, which is assigned again further down, so it must not be read after
  // that.
  const LlmContextPart& part = *layer->message.parts.at(0).get<LlmContextPart>();
  EXPECT_EQ(part.label, "working_set_v1");
  // Comparing the whole text shows that fields without input are left out, and that the memory is
  // passed on with its tags.
  EXPECT_EQ(to_json_text(part.payload),
            R"({"schema_version":"working_set_v1","memory_recall":"<long_term_memory>\ntea\n</long_term_memory>"})");

  // A search run of the request gives coverage and readiness.
  const std::vector<Json> results = {{{"tool_name", "patent_search"},
                                      {"query", "battery"},
                                      {"tool_call_id", "c1"},
                                      {"returned_count", 2},
                                      {"prompt_view", {{"rows", {{{"patent_number", "US1"}}, {{"patent_number", "US2"}}}}}}}};
  // With the memory taken away, the search results alone must bring about the layer. Both result
  // lists point to the same vector, which has to outlive the build.
  inputs.memory = nullptr;
  inputs.current_results = &results;
  inputs.enriched_results = &results;
  layer = build_working_set_layer(inputs);
  ASSERT_TRUE(layer);
  const OrderedJson& search = layer->message.parts.at(0).get<LlmContextPart>()->payload.at("search");
  EXPECT_EQ(search.at("coverage").at("mode"), "working_set_search_coverage_v1");
  EXPECT_EQ(search.at("coverage").at("statistics_contract").size(), 8u);
  ASSERT_TRUE(search.contains("readiness"));
  // Both records carry their members in their fixed order.
  auto keys = [](const OrderedJson& record) {
    // OrderedJson keeps members in the order they were added, so the list of keys shows the order
    // of the written record.
    std::vector<std::string> out;
    for (const auto& [key, value] : record.items()) out.push_back(key);
    return out;
  };
  EXPECT_EQ(keys(search), (std::vector<std::string>{"coverage", "readiness"}));
  EXPECT_EQ(keys(search.at("coverage")),
            (std::vector<std::string>{"mode", "schema_version", "scope", "run_count", "returned_sum", "unique_results",
                                      "duplicate_results", "identified_results", "unidentified_results", "runs",
                                      "basis", "statistics_contract"}));
  // The reasons are taken out before the comparison, so it holds whether or not that member is
  // there; the order of the others is still checked.
  std::vector<std::string> readiness = keys(search.at("readiness"));
  std::erase(readiness, "readiness_reasons");
  EXPECT_EQ(readiness, (std::vector<std::string>{"mode", "schema_version", "scope", "run_count", "returned_sum",
                                                 "unique_results", "duplicate_results", "identified_results",
                                                 "unidentified_results", "marginal_novelty_rate", "overlap_rate",
                                                 "identity_basis_completeness", "evidence_readiness", "answer_boundary",
                                                 "basis", "coverage_flags", "statistics_contract"}));
}

}  // namespace
}  // namespace halvet
