#pragma once
// The three patent passes over the final answer, in the order the final response runs
// them: patent-number cells of answer tables linked to the registered source with one
// chosen marker; patent Markdown links pointed at the registered source with their markers
// moved behind the link; each line about one registered patent made to cite that patent's
// preferred source. None fails: what they cannot resolve comes back as notes. Code (fenced
// blocks, inline code) is never rewritten.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chat/evidence/evidence_card.h"

namespace halvet {

// The text, how many places the pass changed (cells, links or lines) and its notes: sorted
// and distinct for the link passes, in line order for the reconciliation.
struct PatentRewrite {
  std::string text;
  std::uint64_t updated = 0;
  std::vector<std::string> unresolved;
};
using PatentLinkRewrite = PatentRewrite;
using PatentCitationRepair = PatentRewrite;

PatentLinkRewrite rewrite_patent_table_links(std::string text, const std::vector<EvidenceCard>& sources);
PatentLinkRewrite rewrite_patent_markdown_links(std::string text, const std::vector<EvidenceCard>& sources);
PatentCitationRepair reconcile_patent_citations(std::string text, const std::vector<EvidenceCard>& sources);

// Every cell of the row a table separator cell ("---", ":---:").
bool is_table_separator_row(std::string_view line);

}  // namespace halvet
