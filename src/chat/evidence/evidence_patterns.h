#pragma once
// The fixed patterns of the evidence code that read model answers: the search-statistics
// claims, the section headings and the model's source list entries. Each is compiled once
// on first use, shared read-only, and runs under the answer patterns' match limit, so a
// hostile answer ends a match with the limit error instead of stalling the turn.
#include <array>
#include <optional>
#include <string_view>

#include "infra/regex.h"

namespace halvet {

// One pattern of the table with its label (named in the WARN line of a hit limit).
struct EvidencePattern {
  std::string_view label;
  const Regex& regex;
};

// The seven search-metric assertion patterns, in the order they are tested: metric key,
// result count, result count (Chinese), aggregate, aggregate (Chinese), overlap, overlap
// (Chinese).
const std::array<EvidencePattern, 7>& search_metric_assertion_patterns();

const Regex& verification_heading_regex();
const Regex& search_traceability_heading_regex();
const Regex& model_source_list_entry_regex();
const Regex& citation_marker_regex();

// Whether the pattern matches somewhere in the text. A match that hits the limit counts as
// no match and names the pattern in `limit_hit` (the caller writes one WARN line per pass).
bool evidence_pattern_matches(const EvidencePattern& pattern, std::string_view text,
                              std::optional<std::string_view>& limit_hit);
// The first match; none when there is none or the limit was hit (with the WARN line).
std::optional<Match> evidence_pattern_find(const EvidencePattern& pattern, std::string_view text,
                                           std::string_view pass);

}  // namespace halvet
