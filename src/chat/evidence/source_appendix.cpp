/*
 * Builds the sources section that follows an answer, together with the evidence cards behind its
 * lines. Labels cited in the body are collected first; then the lines come from the content cards
 * or, only when there are none, from the tool receipts. The lines are rendered flat or grouped by
 * lane, and the outcome of the lineage check may add an issue to the caller's list. Last, the most
 * important issue becomes a notice line with its own card. A SourceListContext carries used
 * labels, seen keys, lines and cards through these steps, so their order matters.
 */
#include <array>
#include <map>

#include "chat/evidence/answer_verification.h"
#include "chat/evidence/model_sources.h"
#include "chat/evidence/source_label.h"
#include "chat/evidence/source_list.h"
#include "chat/evidence/source_registry.h"
#include "infra/crypto.h"
#include "infra/text.h"
#include "infra/time.h"

namespace halvet {

namespace {

// Counts markers examined, repeats included, not distinct labels.
constexpr std::size_t kCitedLabelLimit = 120;
constexpr std::size_t kFurtherCardLimit = 20;
// Counts receipts looked at, so blank, provenance and repeated ones use up the limit too.
constexpr std::size_t kReceiptLineLimit = 10;
constexpr std::size_t kSummaryChars = 220;

// How many of the three evidence lanes (all but other) the lines cover.
std::size_t evidence_lanes_covered(const std::vector<std::pair<std::string, EvidenceLane>>& lines) {
  std::array<bool, kEvidenceLaneCount> seen{};
  for (const auto& [line, lane] : lines) seen[static_cast<std::size_t>(lane)] = true;
  return static_cast<std::size_t>(seen[0]) + seen[1] + seen[2];
}

// Grouping reorders the list by lane, keeps the given order within each lane and writes no heading
// for an empty one. Ungrouped, the lines stay exactly in the order they were added.
std::string source_list_text(const std::vector<std::pair<std::string, EvidenceLane>>& lines, bool grouped,
                             AnswerLanguage language) {
  if (!grouped) {
    std::vector<std::string> texts;
    for (const auto& [line, lane] : lines) texts.push_back(line);
    return join_texts(texts, "\n");
  }
  std::vector<std::string> groups;
  for (std::size_t lane = 0; lane < kEvidenceLaneCount; ++lane) {
    std::vector<std::string> texts;
    for (const auto& [line, line_lane] : lines)
      if (static_cast<std::size_t>(line_lane) == lane) texts.push_back(line);
    if (texts.empty()) continue;
    groups.push_back(concat("### ", evidence_lane_name(static_cast<EvidenceLane>(lane), language), "\n",
                            join_texts(texts, "\n")));
  }
  return join_texts(groups, "\n\n");
}

// Picks one issue by rank, not by position: untraced output first, then the three marker codes in
// the order listed, then the first issue with a non-blank message. If a missing-marker issue
// precedes an invalid-marker one, the invalid-marker text is still chosen. None means no issue had
// anything to say.
std::optional<std::string> notice_of(const std::vector<VerificationIssue>& issues, AnswerLanguage language) {
  for (const VerificationIssue& issue : issues)
    if (issue.code == kUntracedArtifactOutput) return source_verification_notice(language, false, false);
  for (std::string_view code : {kInvalidSourceMarkers, kMissingSourceMarkers, kStrictModeRequiresMarkers})
    for (const VerificationIssue& issue : issues)
      if (issue.code == code) return std::string(verification_issue_message(code, language));
  for (const VerificationIssue& issue : issues)
    if (!trim(issue.message).empty()) return std::string(trim(issue.message));
  return std::nullopt;
}

}  // namespace

// The issues parameter is both input and output: issues already there compete for the notice, and
// an untraced output found here is appended for the caller.
SourceAppendix build_answer_source_appendix(std::string_view body, const std::vector<const EvidenceCard*>& content,
                                            const std::vector<std::string>& receipts, bool has_output_paths,
                                            AnswerLanguage language, bool mixed,
                                            std::vector<VerificationIssue>& issues) {
  std::vector<std::string> cited;
  LabelSet cited_set;
  {
    const std::vector<std::string> markers = find_citation_markers(body);
    for (std::size_t i = 0; i < markers.size() && i < kCitedLabelLimit; ++i)
      if (std::optional<std::string> label = normalize_source_label(markers[i]); label && cited_set.insert(*label).second)
        cited.push_back(std::move(*label));
  }
  SourceListContext context;
  // Labels cited in the body are reserved before any line is numbered, so next_free_label sees
  // them as taken when a receipt line needs a label.
  context.used_labels = cited_set;
  context.language = language;
  std::uint32_t counter = 1;
  bool lineage_found = false;
  bool untraced = false;
  bool provenance_seen = false;
  const std::string_view title = appendix_text(AppendixText::sources_title, language);

  if (!content.empty()) {
    std::map<std::string, const EvidenceCard*, std::less<>> by_label;
    // If two cards normalise to the same label, the earlier one keeps it.
    for (const EvidenceCard* card : content)
      if (std::optional<std::string> label = normalize_source_label(card->id)) by_label.try_emplace(*label, card);
    // Cited cards go first and keep the label the reader sees in the body; a cited label without a
    // card adds no line here.
    for (const std::string& label : cited)
      if (const auto found = by_label.find(label); found != by_label.end())
        append_source_list_entry(context, *found->second, label, counter);
    // Uncited cards follow with no label given, drawing on the same counter and the same set of
    // used labels.
    for (const EvidenceCard* card : select_diverse_cards(content, cited_set, kFurtherCardLimit))
      append_source_list_entry(context, *card, std::nullopt, counter);
  } else {
    // Lineage matters only when the answer has output paths. All receipts are searched for a
    // reference, not just the few that may be listed below.
    if (has_output_paths) {
      for (const std::string& line : receipts) lineage_found = lineage_found || has_lineage_reference(line);
      untraced = !lineage_found;
    }
    for (std::size_t i = 0; i < receipts.size() && i < kReceiptLineLimit; ++i) {
      const std::string_view line = trim(receipts[i]);
      if (line.empty()) continue;
      if (is_tool_provenance_text(line)) {
        // Provenance receipts get no line, but remembering them suppresses the "no sources" line
        // further down.
        provenance_seen = true;
        continue;
      }
      // Once lineage is found, these receipts are represented by the provenance note instead of
      // lines of their own.
      if (lineage_found && has_lineage_reference(line)) continue;
      // The prefix keeps receipt keys apart from other keys in the shared set. The key is the full
      // trimmed receipt, so two that differ only after the 220th character are both listed.
      if (!context.seen_keys.insert(concat("tool_line:", line)).second) continue;
      const std::string label = next_free_label(context.used_labels, counter);
      context.lines.emplace_back(concat("- [", label, "] ", appendix_text(AppendixText::tool_run_title, language),
                                        ": ", truncate_chars(line, kSummaryChars)),
                                 EvidenceLane::other);
    }
  }

  // Receipt lines belong to the lane that is not counted, so a list made of receipts alone is
  // never grouped, even for a mixed answer.
  const bool grouped = mixed && evidence_lanes_covered(context.lines) >= 2;
  std::string text;
  bool untraced_output = false;
  // With no lines there are four outcomes: lineage gives the note alone, untraced output gives a
  // bare heading, provenance receipts leave the text empty, and otherwise the "no sources" line is
  // written.
  if (!context.lines.empty()) {
    const std::string list = source_list_text(context.lines, grouped, language);
    text = lineage_found ? concat("## ", title, "\n\n", list, "\n\n",
                                  appendix_text(AppendixText::provenance_note, language), "\n")
                         : concat("## ", title, "\n\n", list, "\n");
    untraced_output = untraced;
  } else if (lineage_found) {
    text = concat("## ", title, "\n\n", appendix_text(AppendixText::provenance_note, language), "\n");
  } else if (untraced) {
    // The heading stands without a list because the issue added below always yields a notice line
    // to follow it.
    text = concat("## ", title, "\n\n");
    untraced_output = true;
  } else if (!provenance_seen) {
    text = concat("## ", title, "\n\n- ", appendix_text(AppendixText::no_sources_line, language), "\n");
  }
  SourceAppendix appendix;
  appendix.cards = std::move(context.cards);
  // Has to happen before notice_of runs, since this issue outranks all others there.
  if (untraced_output)
    issues.push_back({std::string(kUntracedArtifactOutput), source_verification_notice(language, mixed, grouped)});

  // An empty section stays empty: the notice is only attached to text that already exists, though
  // the issues remain in the caller's list.
  if (const std::optional<std::string> notice = notice_of(issues, language); notice && !trim(text).empty()) {
    LabelSet taken;
    // The labels are read back from the rendered text, so the notice does not repeat the label of
    // a line above it.
    for (std::string& label : find_citation_markers(text)) taken.insert(std::move(label));
    std::uint32_t notice_counter = 1;
    const std::string label = next_free_label(taken, notice_counter);
    const std::string_view notice_title = appendix_text(AppendixText::notice_title, language);
    const std::string line = concat("- [", label, "] notice citation_warning, \"", notice_title, "\", summary: ",
                                    truncate_chars(*notice, kSummaryChars), ", locator: citation_warning");
    if (!ends_with(text, "\n")) text += "\n";
    text += line + "\n";
    context.lines.emplace_back(line, EvidenceLane::other);
    EvidenceCard card;
    card.id = label;
    // The card holds the complete notice and its hash covers that text, while the visible line is
    // cut to 220 characters.
    card.claim = *notice;
    card.source_type = "notice";
    card.source_id = "citation_warning";
    card.source_title = std::string(notice_title);
    card.locator = "citation_warning";
    card.snippet_hash = "sha256:" + sha256_hex(*notice);
    card.retrieved_at = rfc3339_utc_offset(now());
    card.evidence_kind = "citation_warning";
    card.confidence = 1.0F;
    appendix.cards.push_back(std::move(card));
  }
  appendix.text = std::move(text);
  return appendix;
}

}  // namespace halvet
