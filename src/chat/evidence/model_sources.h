#pragma once
// The sources section a model writes at the end of its answer: citation markers, the
// answer's sections, the parsed source lines and how well a line matches a registered
// card, and the sources that go with the final answer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/evidence/evidence_card.h"

namespace halvet {

// The canonical labels named by the answer's citation markers ([S1], [s2, S10]), in order;
// repeats within one marker dropped, across markers kept.
std::vector<std::string> find_citation_markers(std::string_view text);
// The distinct canonical labels of one marker's text (brackets optional), in order.
std::vector<std::string> marker_labels(std::string_view marker);

// Trimmed, quote marks stripped at both ends, white-space runs joined by one blank, ASCII
// upper-cased; none when empty.
std::optional<std::string> collapse_whitespace(std::string_view text);
// The leading kind word (patent, paper, news, web, internal_doc, artifact, notice) and the
// rest after it.
std::optional<std::pair<std::string, std::string>> source_kind_label(std::string_view text);
// "locator: ...", "query: ...", "keywords: ..." or "semantic: ..." of a source line's text,
// else "model-authored source entry".
std::string source_entry_line(std::string_view text);

// The label of a model source line: a source label in canonical form, else a text of at
// most 32 ASCII letters, digits, "-", "." and "/" upper-cased; none otherwise.
std::optional<std::string> normalize_model_source_label(std::string_view text);

struct ModelSourceEntry {
  std::string label;
  std::optional<std::string> kind;
  std::optional<std::string> identifier;
  std::optional<std::string> title;
  std::optional<std::string> patent_number;
  std::optional<std::string> url;
  std::optional<std::string> locator;
};

// A source list line ("- [S3] patent CN..., "Title", https://..., locator: ...") read.
std::optional<ModelSourceEntry> parse_model_source_entries(std::string_view line);
// 0 (no match) to 110: link, patent number, identifier, title and locator agreement.
int source_entry_matches(const ModelSourceEntry& entry, const EvidenceCard& card);

// The body without its sources, verification and search traceability sections, and the
// lines of the sources section.
struct AnswerSections {
  std::string body;
  std::vector<std::string> source_lines;
};
AnswerSections split_answer_sections(std::string_view answer);

// The card a model source line stands for when no registered card fits; none for search
// summaries, metric lines pointing at artifacts and tool provenance notes.
std::optional<EvidenceCard> card_from_model_source_line(std::string_view line);
// The sources listed in the answer's sources section, each the registered card it
// designates or a card of its own, sorted by label number.
std::vector<EvidenceCard> collect_cited_sources(std::string_view answer, const std::vector<EvidenceCard>& sources);
// The collected sources, else the registered cards the answer's markers cite, in citation
// order.
std::vector<EvidenceCard> select_cited_sources(std::string_view answer, const std::vector<EvidenceCard>& sources);
// The answer with markers that cite tool summaries or search aggregates removed from; the
// answer unchanged when no such source is listed.
std::string check_citation_markers(std::string answer, const std::vector<EvidenceCard>& sources);

// True for tool provenance notes ("tool provenance:", recovery refs into tool bundles).
bool is_tool_provenance_text(std::string_view text);

}  // namespace halvet
