/*
 * Rewrites patent mentions in an answer so that their links and citation markers agree with the
 * registered sources. One pass fills the patent-number column of Markdown tables, one replaces
 * links whose label names a patent, and one settles which marker follows a patent named in a line.
 * Each runs through patent_pass_over_prose, which hides code from it, then builds its index from
 * the sources and returns the text with a count of changes and notes on what stayed unresolved.
 * The table and link passes sort their notes and drop repeats; reconciliation leaves them in line
 * order.
 */
#include "chat/evidence/patent_passes.h"

#include <algorithm>
#include <optional>

#include "chat/evidence/answer_patterns.h"
#include "chat/evidence/answer_markdown.h"
#include "infra/answer_prose.h"
#include "chat/evidence/evidence_patterns.h"
#include "chat/evidence/model_sources.h"
#include "chat/evidence/patent_links.h"
#include "chat/evidence/source_identity.h"
#include "chat/evidence/source_registry.h"
#include "infra/text.h"

namespace halvet {

namespace {

constexpr std::string_view kTablePass = "patent table links";
constexpr std::string_view kLinkPass = "patent markdown links";
constexpr std::string_view kReconcilePass = "patent citation reconcile";

bool is_blank_answer(std::string_view text) { return trim(text).empty(); }

// std::unique removes only neighbouring repeats, so the sort has to come first.
void sort_unique(std::vector<std::string>& notes) {
  std::sort(notes.begin(), notes.end());
  notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
}

// The number of a cleaned text: its first patent token (upper-cased) normalised.
std::optional<std::string> detect_patent_number(std::string_view text, std::string_view pass) {
  // Markers and emphasis are deleted, not replaced by blanks, so a number split by emphasis, such
  // as "CN**123**A", is joined to "CN123A" before the pattern looks for it.
  std::string cleaned = pattern_replace_all(citation_pattern(), std::string(text), "", pass);
  cleaned = replace_all_text(std::move(cleaned), "**", "");
  cleaned = replace_all_text(std::move(cleaned), "__", "");
  cleaned = replace_all_text(std::move(cleaned), "`", "");
  const std::string upper = ascii_upper(squeeze_whitespace(cleaned));
  const std::optional<Match> token = evidence_pattern_find(fallback_patent_token_pattern(), upper, pass);
  if (!token) return std::nullopt;
  return normalize_patent_number(token->group(1).value_or(""));
}

// Cleans like detect_patent_number but keeps the letter case, because a cell without a patent
// number is written back in this form.
std::string cleaned_cell(std::string_view cell) {
  std::string cleaned = pattern_replace_all(citation_pattern(), std::string(cell), "", kTablePass);
  cleaned = replace_all_text(std::move(cleaned), "**", "");
  cleaned = replace_all_text(std::move(cleaned), "__", "");
  cleaned = replace_all_text(std::move(cleaned), "`", "");
  return squeeze_whitespace(cleaned);
}

bool iequals_opt(const std::optional<std::string>& text, std::string_view word) {
  return text && ascii_iequals(*text, word);
}

// Lower is better: a search record comes before a fetched record, and that before an excerpt. Kind
// and locator are alternatives tested in rank order, so a fetch_record whose locator is
// "search_result" ranks 0. Every candidate gets a rank, which means that only a tie can leave a
// non-empty list without a choice.
int table_candidate_rank(const PatentCandidate& candidate) {
  if (iequals_opt(candidate.evidence_kind, "search_record") || ascii_iequals(candidate.locator, "search_result"))
    return 0;
  if (iequals_opt(candidate.evidence_kind, "fetch_record") || ascii_iequals(candidate.locator, "document")) return 1;
  if (iequals_opt(candidate.evidence_kind, "fetch_excerpt")) return 2;
  return 3;
}

// The one candidate of the lowest rank; none on a tie or without ranked candidates.
template <typename RankOf>
std::optional<std::string> unique_best(const std::vector<PatentCandidate>& candidates, RankOf rank_of) {
  std::optional<int> best;
  std::optional<std::string> label;
  bool tie = false;
  for (const PatentCandidate& candidate : candidates) {
    const std::optional<int> rank = rank_of(candidate);
    // A candidate without a rank takes no part, neither as winner nor in a tie.
    if (!rank) continue;
    if (!best || *rank < *best) {
      best = rank;
      label = candidate.label;
      // A better rank cancels a tie among worse ones: ranks 1, 1, 0 choose the third candidate,
      // while 0, 1, 0 end in a tie and choose none.
      tie = false;
    } else if (*rank == *best) {
      tie = true;
    }
  }
  if (tie) return std::nullopt;
  return label;
}

std::string rewrite_table_cell(std::string_view cell, const PatentLabelIndex& labels, const PatentLinkIndex& links,
                               PatentLinkRewrite& result) {
  // The labels are read from the raw cell because cleaned_cell removes the markers. Patent labels
  // among them are left out here, and only the chosen one is added back.
  const std::vector<std::string> others = keep_registered_non_patent_labels(find_citation_markers(cell), labels);
  const std::string cleaned = cleaned_cell(cell);
  const std::optional<Match> token =
      evidence_pattern_find(fallback_patent_token_pattern(), ascii_upper(cleaned), kTablePass);
  std::optional<std::string> number = token ? normalize_patent_number(token->group(1).value_or("")) : std::nullopt;
  if (!number) return cleaned;

  std::optional<std::string> chosen;
  const auto listed = labels.labels_by_patent.find(*number);
  // A sole label needs no ranking; with several, the candidate of the uniquely lowest rank is
  // taken.
  if (listed != labels.labels_by_patent.end() && listed->second.size() == 1) {
    chosen = listed->second.front();
  } else if (const auto found = labels.candidates_by_patent.find(*number); found != labels.candidates_by_patent.end()) {
    chosen = unique_best(found->second, [](const PatentCandidate& c) { return std::optional<int>(table_candidate_rank(c)); });
  }
  std::vector<std::string> cell_labels;
  // The patent's own label goes first, and the other labels follow in cell order without repeats.
  if (chosen) cell_labels.push_back(*chosen);
  for (const std::string& label : others)
    if (std::find(cell_labels.begin(), cell_labels.end(), label) == cell_labels.end()) cell_labels.push_back(label);
  // Sources for this number exist but tie, so none of their labels is written and the cell is
  // noted. A number that no source covers gets no such note.
  if (!chosen && !labels.labels_by_patent.empty() && listed != labels.labels_by_patent.end() && !listed->second.empty())
    result.unresolved.push_back(concat("non_unique_marker_for_patent ", *number, " (table cell)"));
  const std::string suffix = citation_suffix(cell_labels);
  // The cell is rebuilt from the normalised number, its link and the labels; other words in it are
  // not carried over. Without one agreed link the number stands as plain text and a note records
  // it.
  if (const auto link = links.find(*number); link != links.end() && link->second)
    return concat("[", *number, "](", *link->second, ")", suffix);
  result.unresolved.push_back("patent_url_missing_for_" + *number);
  return *number + suffix;
}

}  // namespace

bool is_table_separator_row(std::string_view line) {
  const std::optional<std::vector<std::string>> cells = split_table_row(line);
  // std::all_of holds for an empty range, so a row without cells has to be refused separately.
  if (!cells || cells->empty()) return false;
  return std::all_of(cells->begin(), cells->end(), [](const std::string& cell) {
    return pattern_matches(table_separator_pattern(), trim(cell), kTablePass);
  });
}

// Looks for a header row with a patent-number column followed directly by a separator row, then
// rewrites that column in the rows below. All other lines are copied as they are.
static PatentLinkRewrite table_links_in_prose(std::string text, const std::vector<EvidenceCard>& sources) {
  PatentLinkRewrite result;
  if (is_blank_answer(text)) {
    result.text = std::move(text);
    return result;
  }
  PatternPassScope scope(kTablePass);
  const PatentLinkIndex links = build_patent_link_index(sources);
  const PatentLabelIndex labels = build_patent_label_index(sources);
  std::vector<std::string_view> lines;
  // The piece after the last line feed is kept even when empty, so "a\n" splits into "a" and ""
  // and joins back to the same text. The lines are views into text, which must stay unchanged
  // until the output is joined.
  for (std::size_t start = 0;;) {
    const std::size_t feed = text.find('\n', start);
    lines.push_back(std::string_view(text).substr(start, feed == std::string::npos ? std::string::npos : feed - start));
    if (feed == std::string::npos) break;
    start = feed + 1;
  }
  std::vector<std::string> out;
  out.reserve(lines.size());
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::optional<std::size_t> column = patent_number_column(lines[i]);
    if (!column) {
      out.emplace_back(lines[i++]);
      continue;
    }
    // A header on the last line gets an empty view here, which is no separator row, so it is
    // copied like any other line.
    const std::string_view next = i + 1 < lines.size() ? lines[i + 1] : std::string_view();
    if (!is_table_separator_row(next)) {
      out.emplace_back(lines[i++]);
      continue;
    }
    out.emplace_back(lines[i]);
    out.emplace_back(next);
    i += 2;
    // The loop stops at the first line that is no table row and leaves i on it, so the outer loop
    // examines that line next.
    for (; i < lines.size() && is_table_row_line(lines[i]); ++i) {
      const std::string_view line = lines[i];
      std::optional<std::vector<std::string>> cells = split_table_row(line);
      // A row too short to reach the column passes through: with column index 2, a row of two
      // cells has nothing to rewrite.
      if (!cells || is_table_separator_row(line) || cells->size() <= *column) {
        out.emplace_back(line);
        continue;
      }
      std::string cell = rewrite_table_cell((*cells)[*column], labels, links, result);
      // Only a changed cell counts as an update. The row itself is always put together again from
      // trimmed cells, so its spacing can change without adding to the count.
      if (cell != (*cells)[*column]) ++result.updated;
      (*cells)[*column] = std::move(cell);
      out.push_back("| " + join_texts(*cells, " | ") + " |");
    }
  }
  result.text = join_texts(out, "\n");
  sort_unique(result.unresolved);
  return result;
}

// Replaces each link whose label names a patent by the normalised number with its registered link,
// and moves markers at the end of the label behind the link. The text between links is copied
// unchanged.
static PatentLinkRewrite markdown_links_in_prose(std::string text, const std::vector<EvidenceCard>& sources) {
  PatentLinkRewrite result;
  if (is_blank_answer(text)) {
    result.text = std::move(text);
    return result;
  }
  const PatentLinkIndex index = build_patent_link_index(sources);
  // With no registered patent link at all the answer is left alone; otherwise every patent link in
  // it would be reduced to a bare number.
  if (index.empty()) {
    result.text = std::move(text);
    return result;
  }
  const std::vector<MarkdownLink> links = find_markdown_links(text);
  if (links.empty()) {
    result.text = std::move(text);
    return result;
  }
  PatternPassScope scope(kLinkPass);
  const std::string_view answer = text;
  std::string out;
  out.reserve(answer.size());
  std::size_t cursor = 0;
  for (const MarkdownLink& link : links) {
    out += answer.substr(cursor, link.start - cursor);
    cursor = link.end;
    const std::string_view own = answer.substr(link.start, link.end - link.start);

    // Trailing markers peeled off the label, right to left.
    std::string_view working = trim_end(link.label);
    std::vector<std::vector<std::string>> groups;
    while (true) {
      const std::optional<std::vector<Match>> markers = pattern_find_all(citation_pattern(), working, kLinkPass);
      // Only a marker that ends exactly where the remaining label ends is peeled. The search is
      // repeated on the shortened label, so "N [S1] [S2]" loses [S2] first and then [S1].
      if (!markers || markers->empty() || markers->back().end() != working.size()) break;
      std::vector<std::string> labels = marker_labels(markers->back().text());
      if (labels.empty()) break;
      groups.push_back(std::move(labels));
      working = trim_end(working.substr(0, markers->back().start()));
    }
    std::vector<std::string> peeled;
    std::string_view detection = link.label;
    // A label made up of nothing but markers leaves no text to search, so nothing is peeled and
    // the whole label is examined instead.
    if (!groups.empty() && !working.empty()) {
      // The groups were collected from right to left; walking them backwards restores the order
      // S1, S2.
      for (auto group = groups.rbegin(); group != groups.rend(); ++group)
        peeled.insert(peeled.end(), group->begin(), group->end());
      detection = working;
    }
    const std::optional<std::string> number = detect_patent_number(detection, kLinkPass);
    // Links that name no patent are copied byte for byte.
    if (!number) {
      out += own;
      continue;
    }
    const std::string suffix = citation_suffix(peeled);
    std::string replacement;
    // The registered link takes the place of whatever target the answer gave. If the number is
    // unknown, or its sources disagree on the link, the link is dissolved into the plain number
    // with its markers and noted.
    if (const auto found = index.find(*number); found != index.end() && found->second) {
      replacement = concat("[", *number, "](", *found->second, ")", suffix);
    } else {
      replacement = *number + suffix;
      result.unresolved.push_back("patent_url_missing_for_" + *number);
    }
    // A link that already has the final form is not counted as an update.
    if (replacement != own) ++result.updated;
    out += replacement;
  }
  out += answer.substr(cursor);
  result.text = std::move(out);
  sort_unique(result.unresolved);
  return result;
}

namespace {

// Ranks by citation support, unlike the table pass. Candidates without support are passed over, so
// the result is empty on a tie and also when no candidate has support.
std::optional<std::string> preferred_label(const PatentLabelIndex& index, const std::string& number) {
  const auto found = index.candidates_by_patent.find(number);
  if (found == index.candidates_by_patent.end()) return std::nullopt;
  return unique_best(found->second, [](const PatentCandidate& candidate) -> std::optional<int> {
    if (!candidate.support) return std::nullopt;
    return citation_support_rank(candidate.support->evidence_kind, candidate.support->locator);
  });
}

std::string joined_labels(const std::vector<std::string>& labels) { return "[" + join_texts(labels, ",") + "]"; }

// The text a mention governs with other patents' markers dropped (what a removal leaves
// tidied) and leading markers kept only for registered non-patent sources.
std::string rebuild_segment(std::string_view segment, const PatentLabelIndex& index, bool ends_line) {
  std::string rebuilt(segment);
  if (const std::optional<std::vector<Match>> markers = pattern_find_all(citation_pattern(), segment, kReconcilePass)) {
    std::vector<MarkerEdit> edits;
    for (const Match& marker : *markers) {
      // With S1 a patent label and S2 not, "[S1, S2]" becomes "[S2]"; a marker with patent labels
      // only is removed.
      const std::vector<std::string> kept = drop_patent_labels(marker_labels(marker.text()), index);
      std::string replacement = kept.empty() ? std::string() : joined_labels(kept);
      if (replacement != marker.text()) edits.push_back({marker.start(), marker.end(), std::move(replacement)});
    }
    if (!edits.empty()) rebuilt = apply_marker_edits(segment, edits, ends_line);
  }

  std::string out;
  std::size_t pos = 0;
  // Works through the markers standing at the very start of the segment, where they would follow
  // the preferred label directly. Markers after the first other text are not checked for
  // registration.
  while (true) {
    std::size_t after_space = pos;
    while (after_space < rebuilt.size()) {
      std::size_t next = after_space;
      if (!is_unicode_whitespace(next_scalar(rebuilt, next))) break;
      after_space = next;
    }
    const std::optional<Match> marker =
        after_space < rebuilt.size() ? evidence_pattern_find(citation_pattern(), std::string_view(rebuilt).substr(after_space), kReconcilePass)
                                     : std::nullopt;
    if (!marker || marker->start() != 0) break;
    const std::vector<std::string> kept = keep_registered_non_patent_labels(marker_labels(marker->text()), index);
    // The white space before a marker is copied only along with it. For " [S9] [S3] shows", with
    // S9 unregistered and S3 a registered non-patent source, the result is " [S3] shows".
    if (!kept.empty()) out += concat(std::string_view(rebuilt).substr(pos, after_space - pos), joined_labels(kept));
    pos = after_space + marker->end();
  }
  out += std::string_view(rebuilt).substr(pos);
  return out;
}

// The reconciled line; `counts` false for lines that lost their markers as unresolved.
std::string reconcile_line(std::string_view line, const PatentLabelIndex& index, PatentCitationRepair& result,
                           bool& counts) {
  counts = true;
  std::vector<const std::string*> mentioned;
  for (const std::string& number : index.patent_numbers)
    if (find_standalone_token(line, number)) mentioned.push_back(&number);
  if (mentioned.empty()) return std::string(line);
  // With several patents in one line it cannot be told which one a marker belongs to, so all
  // markers are removed and the line is noted.
  if (mentioned.size() > 1) {
    result.unresolved.push_back("ambiguous_patents_in_line: " + truncate_chars(line, 160));
    counts = false;
    return strip_citation_markers(line);
  }
  const std::string& number = *mentioned.front();
  const std::optional<std::string> preferred = preferred_label(index, number);
  if (!preferred) {
    // The lookup cannot fail: the number comes from patent_numbers, which is filled from the keys
    // of this map.
    const auto labels = index.labels_by_patent.find(number);
    result.unresolved.push_back(
        concat("non_unique_marker_for_patent ", number, " (candidates=", join_texts(labels->second, ","), ")"));
    counts = false;
    return strip_citation_markers(line);
  }
  const std::optional<PatentMention> mention = locate_patent_mention(line, number);
  if (!mention) return concat(trim_end(line), citation_suffix({*preferred}));

  std::vector<std::string> in_label = mention->in_link ? find_citation_markers(mention->link.label)
                                                       : std::vector<std::string>();
  std::vector<std::string> in_span;
  for (std::string& label : find_citation_markers(line.substr(mention->end, mention->span_end - mention->end)))
    if (index.patent_labels.contains(label)) in_span.push_back(std::move(label));
  // Nothing needs changing when the link label holds no marker and the governed text cites exactly
  // one patent label, the preferred one. Non-patent labels in that text do not matter here.
  if (in_label.empty() && in_span.size() == 1 && in_span.front() == *preferred) return std::string(line);

  const std::string suffix = citation_suffix({*preferred});
  // The text past the span belongs to the next link, patent-like token or table cell and is copied
  // unchanged.
  const std::string_view tail = line.substr(mention->span_end);
  const std::string segment =
      rebuild_segment(line.substr(mention->end, mention->span_end - mention->end), index, tail.empty());
  if (!mention->in_link) return concat(line.substr(0, mention->end), suffix, segment, tail);
  // Markers leave the link label, because the preferred label is placed behind the closing
  // parenthesis.
  std::string label = squeeze_whitespace(strip_citation_markers(mention->link.label));
  if (label.empty()) label = number;
  std::string target(trim(mention->link.target));
  // Only targets that begin with http go through patent_viewer_link; others are kept, merely
  // trimmed.
  if (target.size() >= 4 && starts_with(target, "http")) target = patent_viewer_link(target);
  return concat(line.substr(0, mention->link.start), "[", label, "](", target, ")", suffix, segment, tail);
}

}  // namespace

static PatentCitationRepair reconcile_citations_in_prose(std::string text, const std::vector<EvidenceCard>& sources) {
  PatentCitationRepair result;
  if (is_blank_answer(text)) {
    result.text = std::move(text);
    return result;
  }
  const PatentLabelIndex index = build_patent_label_index(sources);
  // Without a label for any patent there is nothing to cite, so the text returns with its markers
  // intact.
  if (index.labels_by_patent.empty()) {
    result.text = std::move(text);
    return result;
  }
  PatternPassScope scope(kReconcilePass);
  std::vector<std::string> out;
  bool in_sources = false;
  bool in_table = false;
  for (const std::string_view line : text_lines(text)) {
    // Once the sources heading is met, the flag stays set to the end, and the source lines keep
    // the labels that define them.
    if (pattern_matches(sources_section_heading_pattern(), line, kReconcilePass)) {
      in_sources = true;
      out.emplace_back(line);
      continue;
    }
    if (in_sources) {
      out.emplace_back(line);
      continue;
    }
    const bool row = is_table_row_line(line);
    // Rows under a patent-number header are skipped, since rewrite_patent_table_links deals with
    // that column. Rows of other tables are reconciled like prose, and mention_span_end keeps each
    // mention within its cell.
    if (in_table && row) {
      out.emplace_back(line);
      continue;
    }
    if (row && patent_number_column(line)) {
      in_table = true;
      out.emplace_back(line);
      continue;
    }
    in_table = false;
    bool counts = true;
    std::string repaired = reconcile_line(line, index, result, counts);
    // A line that lost its markers as unresolved differs from the original too, but it is reported
    // by its note and not as an update.
    if (counts && repaired != line) ++result.updated;
    out.push_back(std::move(repaired));
  }
  result.text = join_texts(out, "\n");
  return result;
}

namespace {

// A patent pass run over the prose only: the code is hidden from it and put back in its
// text and in its notes.
template <typename Pass>
PatentRewrite patent_pass_over_prose(std::string text, const std::vector<EvidenceCard>& sources, Pass pass) {
  ProseText prose(text);
  if (!prose.has_code()) return pass(std::move(text), sources);
  PatentRewrite result = pass(prose.take(), sources);
  result.text = prose.restore(result.text);
  // Notes can quote the line they concern, so hidden code has to be put back in them as well as in
  // the text.
  for (std::string& note : result.unresolved) note = prose.restore(note);
  return result;
}

}  // namespace

PatentLinkRewrite rewrite_patent_table_links(std::string text, const std::vector<EvidenceCard>& sources) {
  return patent_pass_over_prose(std::move(text), sources, table_links_in_prose);
}

PatentLinkRewrite rewrite_patent_markdown_links(std::string text, const std::vector<EvidenceCard>& sources) {
  return patent_pass_over_prose(std::move(text), sources, markdown_links_in_prose);
}

PatentCitationRepair reconcile_patent_citations(std::string text, const std::vector<EvidenceCard>& sources) {
  return patent_pass_over_prose(std::move(text), sources, reconcile_citations_in_prose);
}

}  // namespace halvet
