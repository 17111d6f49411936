#pragma once
// What the patent passes of the final answer share: inline Markdown links and standalone
// patent numbers found in text, Markdown table rows, citation label lists, and the
// registered sources looked up by normalised patent number. Byte offsets fall on character
// boundaries. Pure functions.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "chat/evidence/evidence_card.h"

namespace halvet {

struct MarkdownLink {
  std::string_view label;   // between the outer square brackets
  std::string_view target;  // between the parentheses
  std::size_t start = 0;    // the opening square bracket
  std::size_t end = 0;      // just past the closing parenthesis
};

struct PatentMention {
  bool in_link = false;
  MarkdownLink link;       // the link whose label holds the number (in_link)
  std::size_t start = 0;   // the link's, or the number's own occurrence
  std::size_t end = 0;
  std::size_t span_end = 0;  // where the text the mention governs ends
};

struct PatentCandidate {
  std::string label;
  std::optional<std::string> evidence_kind;
  std::string locator;
  std::optional<CitationSupport> support;
};

struct PatentLabelIndex {
  std::vector<std::string> patent_numbers;  // sorted by bytes
  std::map<std::string, std::vector<std::string>, std::less<>> labels_by_patent;
  std::map<std::string, std::vector<PatentCandidate>, std::less<>> candidates_by_patent;
  std::set<std::string, std::less<>> patent_labels;
  std::set<std::string, std::less<>> registered_labels;
};

// Patent number to its registered link; none where its sources give different links.
using PatentLinkIndex = std::map<std::string, std::optional<std::string>, std::less<>>;

// Inline links in text order, never overlapping; labels and targets may span lines. The
// partner of every bracket and parenthesis is found once, so unclosed ones cost no rescans.
std::vector<MarkdownLink> find_markdown_links(std::string_view text);
// Words joined by single blanks.
std::string squeeze_whitespace(std::string_view text);
// The first occurrence of the token (ASCII case-insensitive) with no ASCII letter or digit
// on either side.
std::optional<std::pair<std::size_t, std::size_t>> find_standalone_token(std::string_view text,
                                                                         std::string_view token);
// The end of the text a mention ending at `from` governs: the next link, the next
// patent-like token or, in a table row, the end of the cell.
std::size_t mention_span_end(std::string_view text, std::size_t from);
std::optional<PatentMention> locate_patent_mention(std::string_view text, std::string_view patent_number);
// Every citation marker removed with what the removals leave tidied, trailing white space
// removed.
std::string strip_citation_markers(std::string_view line);
// The trimmed cells between the outer pipes; none for a line that is no table row.
std::optional<std::vector<std::string>> split_table_row(std::string_view line);
// Whether, leading white space removed, the line begins with a pipe and holds two.
bool is_table_row_line(std::string_view line);
// The index of the cell that heads a patent-number column.
std::optional<std::size_t> patent_number_column(std::string_view line);
// " [S1] [S3]"; empty for no label.
std::string citation_suffix(const std::vector<std::string>& labels);
std::vector<std::string> drop_patent_labels(const std::vector<std::string>& labels, const PatentLabelIndex& index);
std::vector<std::string> keep_registered_non_patent_labels(const std::vector<std::string>& labels,
                                                           const PatentLabelIndex& index);

// A fetch or search record (kind compared whole, any ASCII case) of source type patent.
bool is_patent_evidence_card(const EvidenceCard& card);
PatentLabelIndex build_patent_label_index(const std::vector<EvidenceCard>& sources);
PatentLinkIndex build_patent_link_index(const std::vector<EvidenceCard>& sources);

}  // namespace halvet
