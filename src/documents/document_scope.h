#pragma once
// The fixed patterns of a turn's document scope and of key extraction: follow-up words,
// comparisons, widened and web searches, public-web topics, patent and paper retrieval and
// statistics, and the shapes of patent numbers, paper ids and links. Each compiles once, on
// its first use, and is shared by every thread; a pattern that does not compile aborts the
// program naming its label.
#include <span>
#include <string_view>

#include "infra/regex.h"

namespace halvet {

enum class ScopePattern {
  follow_up_reference,
  follow_up_continuation,
  follow_up_scope_refinement,
  jurisdiction_hint,
  search_expand,
  explicit_web_search,
  public_web_hint,
  patent_paper_retrieval,
  patent_stats,
  compare,
  patent_number,  // the number is group 1
  paper_id,       // the identifier is group 1
  url,            // the link is the whole match
};

inline constexpr std::size_t kScopePatternCount = 13;

// "follow up reference regex", ... : the name a compile failure reports.
std::string_view scope_pattern_label(ScopePattern pattern);
std::string_view scope_pattern_source(ScopePattern pattern);

// The compiled pattern, compiled on first use.
const Regex& scope_regex(ScopePattern pattern);

// Whether the pattern matches anywhere in the text (false when the match hits its limit).
bool scope_pattern_matches(ScopePattern pattern, std::string_view text);

// True when the trimmed, non-blank text asks to widen a search ("also check", "include EP",
// "还要", ...) and also names a patent office as a whole word.
bool matches_document_scope_pattern(std::string_view text);

}  // namespace halvet
