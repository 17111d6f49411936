#pragma once
// The fixed patterns of the evidence code that read model answers: citation markers,
// source list entries, patent numbers, Markdown clean-up, section headings and the
// search-statistics claims. Each is compiled once on first use, shared read-only, and runs
// under the answer patterns' match limit, so a hostile answer ends a match with the limit
// error instead of stalling the turn. `$` means the end of the whole input.
//
// A match that hits the limit counts as no match for that pattern: the caller keeps its
// text as it stands. The hit is written as one WARN line per pattern and pass (inside a
// PatternPassScope) or per hit (outside one).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/regex.h"

namespace halvet {

// One pattern of the table with its label (named in the WARN line of a hit limit).
struct EvidencePattern {
  std::string_view label;
  const Regex& regex;
};

// Citation and source markers.
const EvidencePattern& citation_pattern();                 // [S1], [s2, S10]
const EvidencePattern& source_like_marker_pattern();       // any [..] of 1-64 chars, no "]" or line feed
const EvidencePattern& model_source_list_entry_pattern();  // "- [label] rest", "[label] rest" (no link)
const EvidencePattern& http_url_pattern();
const EvidencePattern& fallback_patent_token_pattern();  // CN114514810A
const EvidencePattern& patent_id_query_pattern();        // patentid=<value>
// Markdown clean-up.
const EvidencePattern& table_separator_pattern();
const EvidencePattern& ordered_list_item_pattern();
// Section headings.
const EvidencePattern& sources_section_heading_pattern();
const EvidencePattern& data_source_section_heading_pattern();
const EvidencePattern& verification_section_heading_pattern();
const EvidencePattern& search_traceability_section_heading_pattern();

// The seven search-metric assertion patterns, in the order they are tested: metric key,
// result count, result count (Chinese), aggregate, aggregate (Chinese), overlap, overlap
// (Chinese).
const std::array<EvidencePattern, 7>& search_metric_assertion_patterns();

const Regex& verification_heading_regex();
const Regex& search_traceability_heading_regex();
const Regex& model_source_list_entry_regex();
const Regex& citation_marker_regex();

// Collects the patterns that hit their limit while it lives on this thread and writes one
// WARN line per pattern when it ends. Scopes nest; the outermost one writes.
class PatternPassScope {
 public:
  explicit PatternPassScope(std::string_view pass);
  ~PatternPassScope();
  PatternPassScope(const PatternPassScope&) = delete;
  PatternPassScope& operator=(const PatternPassScope&) = delete;

 private:
  bool outer_ = false;
};

// Records a limit hit of the pattern in the current pass scope (or warns at once).
void note_pattern_limit(std::string_view label, std::string_view pass);

// Whether the pattern matches somewhere in the text. A match that hits the limit counts as
// no match and names the pattern in `limit_hit` (the caller writes one WARN line per pass).
bool evidence_pattern_matches(const EvidencePattern& pattern, std::string_view text,
                              std::optional<std::string_view>& limit_hit);
// The same, the limit hit noted through note_pattern_limit.
bool pattern_matches(const EvidencePattern& pattern, std::string_view text, std::string_view pass);
// The first match; none when there is none or the limit was hit (with the WARN line).
std::optional<Match> evidence_pattern_find(const EvidencePattern& pattern, std::string_view text,
                                           std::string_view pass);
// Every match, left to right; none when the limit was hit (the caller keeps its text).
std::optional<std::vector<Match>> pattern_find_all(const EvidencePattern& pattern, std::string_view text,
                                                   std::string_view pass);
// Every match replaced ($1 refers to group 1); the text unchanged when the limit was hit.
std::string pattern_replace_all(const EvidencePattern& pattern, std::string text, std::string_view replacement,
                                std::string_view pass);

}  // namespace halvet
