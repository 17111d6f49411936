/*
 * Builds the working set layer of a step from three independent parts: search coverage and
 * readiness, recalled memory text and a registry of citation anchors. One part is enough for a
 * layer; with none of them there is no layer. For the anchors, the input budget and the number of
 * usable cards set how many are allowed, and the selection then mixes web aggregates with other
 * cards up to that number. Selections hold borrowed pointers to the caller's cards, which must
 * stay in place until the anchors have been written.
 */
#include "chat/step/working_set_layer.h"

#include <algorithm>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/evidence/citation_units.h"
#include "chat/evidence/evidence_lanes.h"
#include "chat/evidence/source_list.h"
#include "chat/transcript/citation_units.h"
#include "chat/transcript/filter_alignment.h"
#include "chat/transcript/search_readiness.h"
#include "chat/transcript/search_records.h"
#include "chat/transcript/search_run_samples.h"
#include "chat/transcript/search_statistics.h"
#include "infra/llm/token_estimate.h"
#include "infra/text.h"

namespace halvet {
namespace {

constexpr std::uint64_t kSearchRowsPackChars = 48000;

// The evidence kind of the citation support, else the card's own.
const std::optional<std::string>& citation_kind_of(const EvidenceCard& entry) {
  if (entry.citation_support && entry.citation_support->evidence_kind) return entry.citation_support->evidence_kind;
  return entry.evidence_kind;
}

// Needs a non-null card. One without any evidence kind is not an aggregate and so falls among the
// others.
bool is_web_aggregate(const EvidenceCard* entry) {
  const std::optional<std::string>& kind = citation_kind_of(*entry);
  return kind && *kind == "web_aggregate_summary";
}

// The set of taken keys is shared by successive calls, so a later pass over an overlapping list
// does not add a card that an earlier pass has already chosen.
void take_sources(std::vector<const EvidenceCard*>& selection, std::set<std::string, std::less<>>& taken,
                  const std::vector<const EvidenceCard*>& from, std::size_t count) {
  if (count == 0 || from.empty()) return;
  extend_unique_by_key(selection, taken, select_diverse_cards(from, taken, count));
}

// The row totals come from the plain results, while the statistics, runs and readiness come from
// those enriched with tool inputs. Coverage needs statistics, but readiness can stand without it.
std::optional<StepSearchMeta> working_set_search(const std::vector<Json>& current, const std::vector<Json>& enriched) {
  std::optional<SearchRowsPack> pack = build_search_rows_pack(current);
  // The rows are projected first, and the totals are then read from the pack as it stands after
  // that.
  if (pack) project_search_rows(*pack, kSearchRowsPackChars);
  StepSearchMeta meta;
  const std::optional<SearchRowTotals> totals = pack ? std::optional<SearchRowTotals>(pack->totals()) : std::nullopt;
  if (const std::optional<SearchStatistics> statistics = build_statistics_contract(enriched, totals)) {
    std::vector<const Json*> runs;
    for (const Json& result : enriched)
      if (is_search_result(result)) runs.push_back(&result);
    meta.coverage = search_coverage_json(*statistics, build_search_run_samples(runs, check_filter_alignment(runs)));
  }
  meta.readiness = build_search_coverage(enriched);
  if (!meta.coverage && !meta.readiness) return std::nullopt;
  return meta;
}

// Uses the first text part of the overlay's message; a message without one counts as no recall.
std::optional<std::string> memory_recall_text(const MemoryOverlay* memory) {
  if (!memory) return std::nullopt;
  for (const LlmContentPart& part : memory->message.parts)
    if (const auto* text = part.get<LlmTextPart>()) return text->text;
  return std::nullopt;
}

}  // namespace

// For a budget of 64000, 3 percent is 1920, and 1920 / 74 allows 25 anchors. The floor of 1000
// keeps the cap at 13 or more, and it reaches its ceiling of 32 at a budget of 78934. The
// available cards can lower the result further.
CitationAnchorBudget citation_anchor_budget(std::uint64_t input_budget, std::uint64_t available) {
  const std::uint64_t wide = std::max<std::uint64_t>(saturating_mul(input_budget, 6) / 100, 20000);
  const std::uint64_t narrow = std::max<std::uint64_t>(saturating_mul(input_budget, 3) / 100, 1000);
  const std::uint64_t x = std::min(wide, narrow);
  const std::uint64_t cap = std::min<std::uint64_t>(std::min<std::uint64_t>(x, 48000) / 74, 32);
  CitationAnchorBudget out;
  out.available_anchor_count = available;
  out.max_anchor_count = std::min(available, cap);
  const std::uint64_t t = out.max_anchor_count;
  // The tier follows the final count, not the cap: with a cap of 25, 40 available cards give 25
  // anchors and "wide", while 10 cards give 10 and "standard". Below 9 the declared defaults stay.
  if (t >= 17) {
    out.tier = "wide";
    out.claim_preview_chars = 200;
  } else if (t >= 13) {
    out.tier = "expanded";
    out.claim_preview_chars = 160;
  } else if (t >= 9) {
    out.tier = "standard";
    out.claim_preview_chars = 120;
  }
  return out;
}

std::vector<const EvidenceCard*> web_aggregate_sources(const std::vector<const EvidenceCard*>& entries) {
  std::vector<const EvidenceCard*> out;
  std::ranges::copy_if(entries, std::back_inserter(out), is_web_aggregate);
  return out;
}

std::vector<const EvidenceCard*> non_aggregate_sources(const std::vector<const EvidenceCard*>& entries) {
  std::vector<const EvidenceCard*> out;
  std::ranges::copy_if(entries, std::back_inserter(out), [](const EvidenceCard* e) { return !is_web_aggregate(e); });
  return out;
}

// Prefers cards that are neither search summaries nor tool summary text. If that leaves nothing,
// tool summary text is let back in, but search summaries stay out. The pointers refer to elements
// of the registry, so it must not be resized or destroyed while they are in use.
std::vector<const EvidenceCard*> usable_sources(const std::vector<EvidenceCard>& registry) {
  std::vector<const EvidenceCard*> out;
  for (const EvidenceCard& entry : registry)
    if (!is_search_summary_entry(entry) && !is_tool_summary_text(entry.source_id, entry.locator, entry.claim))
      out.push_back(&entry);
  if (!out.empty()) return out;
  for (const EvidenceCard& entry : registry)
    if (!is_search_summary_entry(entry)) out.push_back(&entry);
  return out;
}

// Works in three passes: a limited share of aggregates, then other cards, then anything usable to
// fill the remaining places. With a count of 10, 8 aggregates and 2 others, the passes can take 4,
// 2 and 4.
std::vector<const EvidenceCard*> select_citation_sources(const std::vector<const EvidenceCard*>& usable,
                                                         std::size_t count) {
  std::vector<const EvidenceCard*> selection;
  if (count == 0 || usable.empty()) return selection;
  std::set<std::string, std::less<>> taken;
  const std::vector<const EvidenceCard*> aggregates = web_aggregate_sources(usable);
  const std::vector<const EvidenceCard*> others = non_aggregate_sources(usable);
  // One place at least is held for the other cards when there are any: a count of 3 allows 2
  // aggregates, a count of 1 allows none, and 5 or more allow 4. The check for a zero count above
  // keeps count - 1 from wrapping.
  const std::size_t first = others.empty() ? count : std::min<std::size_t>(count - 1, 4);
  take_sources(selection, taken, aggregates, first);
  // The minimum keeps this unsigned subtraction at zero or above, even if the first pass took more
  // than it was asked for.
  take_sources(selection, taken, others, count - std::min(count, selection.size()));
  if (selection.size() < count) take_sources(selection, taken, usable, count - selection.size());
  // The budget holds whatever the passes took.
  if (selection.size() > count) selection.resize(count);
  return selection;
}

std::optional<Json> citation_anchor_registry(const std::vector<const EvidenceCard*>& usable,
                                             std::uint64_t input_budget) {
  const CitationAnchorBudget budget = citation_anchor_budget(input_budget, usable.size());
  const std::vector<const EvidenceCard*> selection =
      select_citation_sources(usable, static_cast<std::size_t>(budget.max_anchor_count));
  // No registry is written without anchors, so its presence means that there is at least one.
  if (selection.empty()) return std::nullopt;
  Json anchors = Json::array();
  for (const EvidenceCard* entry : selection)
    anchors.push_back(build_citation_anchor(*entry, static_cast<std::size_t>(budget.claim_preview_chars)));
  // The outer mode names the format and the inner one the tier. The selected count is given beside
  // the maximum because the selection can come out smaller.
  return Json{{"anchors", std::move(anchors)},
              {"mode", "citation_anchor_registry_v1"},
              {"registry_budget",
               {{"available_anchor_count", budget.available_anchor_count},
                {"claim_preview_chars", budget.claim_preview_chars},
                {"max_anchor_count", budget.max_anchor_count},
                {"mode", budget.tier},
                {"selected_anchor_count", selection.size()}}}};
}

std::optional<ScaffoldMessage> build_working_set_layer(const WorkingSetInputs& inputs) {
  static const std::vector<Json> kNoResults;
  static const std::vector<const EvidenceCard*> kNoSources;
  StepContextMeta meta;
  meta.search = working_set_search(inputs.current_results ? *inputs.current_results : kNoResults,
                                   inputs.enriched_results ? *inputs.enriched_results : kNoResults);
  meta.memory_recall = memory_recall_text(inputs.memory);
  meta.citation_anchors =
      citation_anchor_registry(inputs.usable_sources ? *inputs.usable_sources : kNoSources, inputs.input_budget);
  // Checked before serialising so that an empty layer does not take up any of the budget.
  if (!meta.search && !meta.memory_recall && !meta.citation_anchors) return std::nullopt;
  Result<OrderedJson> value = serialize_step_context_meta(meta);
  // A value that cannot be serialised costs the step its working set but does not stop it.
  if (!value) return std::nullopt;
  return ScaffoldMessage{
      make_llm_message("user", {LlmContentPart::context(std::string(scaffold_label(ScaffoldKind::working_set)),
                                                        std::move(*value))}),
      ScaffoldKind::working_set};
}

}  // namespace halvet
