#pragma once
// The working set layer of a step ("working_set_v1"): how far the current request's search
// results can be trusted, the long-term memory recalled for the turn, and the sources the
// answer may cite with their markers (the citation anchor registry), sized to the step's
// input budget.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "chat/step/step_messages.h"
#include "chat/setup/turn_records.h"
#include "chat/evidence/evidence_card.h"
#include "chat/transcript/step_scaffold.h"
#include "infra/json.h"

namespace halvet {

// How many anchors a budget allows and how long their claim previews may be.
struct CitationAnchorBudget {
  std::uint64_t available_anchor_count = 0;
  std::uint64_t max_anchor_count = 0;  // T
  std::uint64_t claim_preview_chars = 80;
  std::string_view tier = "compact";  // "compact", "standard", "expanded" or "wide"
  bool operator==(const CitationAnchorBudget&) const = default;
};

// T = min(available, cap) with cap = min(min(x, 48000) / 74, 32) and
// x = min(max(6% of B, 20000), max(3% of B, 1000)); the tier follows T.
CitationAnchorBudget citation_anchor_budget(std::uint64_t input_budget, std::uint64_t available);

// The entries of citation unit kind "web_aggregate_summary", and the others; order kept.
std::vector<const EvidenceCard*> web_aggregate_sources(const std::vector<const EvidenceCard*>& entries);
std::vector<const EvidenceCard*> non_aggregate_sources(const std::vector<const EvidenceCard*>& entries);

// The registry entries that are neither tool summaries nor search metrics; when none is
// left, those that are not search metrics.
std::vector<const EvidenceCard*> usable_sources(const std::vector<EvidenceCard>& registry);

// Up to `count` usable sources, web aggregates first (at most 4, leaving room for one
// other when there are others), then the others, then any, each pass taking one artifact
// at a time (select_diverse_cards); no marker twice.
std::vector<const EvidenceCard*> select_citation_sources(const std::vector<const EvidenceCard*>& usable,
                                                         std::size_t count);

// The "citation_anchor_registry_v1" object; none when no anchor was selected.
std::optional<Json> citation_anchor_registry(const std::vector<const EvidenceCard*>& usable,
                                             std::uint64_t input_budget);

struct WorkingSetInputs {
  const std::vector<Json>* current_results = nullptr;
  const std::vector<Json>* enriched_results = nullptr;
  const std::vector<const EvidenceCard*>* usable_sources = nullptr;
  const MemoryOverlay* memory = nullptr;
  std::uint64_t input_budget = 0;
};

// None when there is no search, no recalled memory and no anchor, or the value cannot be
// written.
std::optional<ScaffoldMessage> build_working_set_layer(const WorkingSetInputs& inputs);

}  // namespace halvet
