/*
 * Checks a finished answer against its evidence cards and decides whether it needs issues and a
 * source appendix. Markers are first normalised against the content cards' labels; the model's own
 * source list is then read into a LabelRemap, through which the body's markers are rewritten. The
 * search for a body without markers comes after that rewrite, so it sees the final labels. Code is
 * masked at the start and restored just before each return, which keeps it out of the checks in
 * between.
 */
#include "chat/evidence/answer_verification.h"

#include <algorithm>
#include <array>
#include <map>

#include "chat/evidence/answer_patterns.h"
#include "chat/evidence/answer_markdown.h"
#include "infra/answer_prose.h"
#include "chat/evidence/citation_units.h"
#include "chat/evidence/evidence_patterns.h"
#include "chat/evidence/model_sources.h"
#include "chat/evidence/source_label.h"
#include "chat/evidence/source_list.h"
#include "infra/text.h"

namespace halvet {

namespace {

constexpr std::string_view kVerificationPass = "answer verification";
constexpr std::size_t kSubstantiveChars = 900;

// Length counts scalars, not bytes, and one listed word makes even a short text substantive. The
// words match as substrings: "reported" holds "report", and "### " holds "## ".
bool is_substantive(std::string_view text) {
  if (scalar_count(text) >= kSubstantiveChars) return true;
  const std::string lower = ascii_lower(text);
  for (std::string_view word : {"## ", "recommendation", "validation", "tradeoff", "report"})
    if (contains_text(lower, word)) return true;
  for (std::string_view word : {"结论", "报告", "建议"})
    if (contains_text(text, word)) return true;
  return false;
}

bool is_strict(std::string_view mode) { return mode.size() == 6 && ascii_iequals(mode, "strict"); }

// Summary cards give no known labels, so a marker naming one counts as unknown unless a content
// card shares its label.
bool is_content_card(const EvidenceCard& card) {
  return !is_tool_summary_text(card.source_id, card.locator, card.claim) && !is_search_summary_entry(card);
}

bool is_local_document(const EvidenceCard& card) {
  const std::string kind = card.evidence_kind ? ascii_lower(trim(*card.evidence_kind)) : std::string();
  if (kind == "fetch_record" && ascii_lower(trim(card.locator)) == "document") return true;
  const std::string type = ascii_lower(trim(card.source_type));
  return type == "internal_doc" || type == "local_document";
}

// The first field that is not blank wins, from canonical URL down to source id. The result is a
// view into the card, which must outlive it.
std::string_view document_key(const EvidenceCard& card) {
  if (card.canonical_url && !trim(*card.canonical_url).empty()) return trim(*card.canonical_url);
  if (!trim(card.url_or_path).empty()) return trim(card.url_or_path);
  if (card.artifact_ref && !trim(*card.artifact_ref).empty()) return trim(*card.artifact_ref);
  if (card.artifact_locator && !trim(*card.artifact_locator).empty()) return trim(*card.artifact_locator);
  return trim(card.source_id);
}

// One local document behind every content card.
bool single_local_document(const std::vector<const EvidenceCard*>& content) {
  if (content.empty()) return false;
  std::string_view key;
  for (const EvidenceCard* card : content) {
    if (!is_local_document(*card)) return false;
    const std::string_view own = document_key(*card);
    // A card without a key cannot be shown to be the same document. Refusing it also keeps an
    // empty `key` free to mean that no card has been read yet.
    if (own.empty()) return false;
    if (key.empty()) key = own;
    if (own != key) return false;
  }
  return true;
}

struct LabelRemap {
  // From a label in the model's list to the one it stands for among the registered sources.
  std::map<std::string, std::string, std::less<>> targets;
  // Labels that different list lines tied to different targets; they have no entry in `targets`.
  LabelSet refused;
  // Holds labels without a target too, so that remap_marker recognises their markers and removes
  // them instead of leaving them as written.
  LabelSet model_labels;
};

LabelRemap read_model_source_list(const std::vector<std::string>& lines,
                                  const std::vector<const EvidenceCard*>& content) {
  LabelRemap remap;
  for (const std::string& line : lines) {
    const std::optional<ModelSourceEntry> entry = parse_model_source_entries(line);
    if (!entry) continue;
    remap.model_labels.insert(entry->label);
    int best = 0;
    std::optional<std::string> best_key;
    bool ambiguous = false;
    for (const EvidenceCard* card : content) {
      std::optional<std::string> key = normalize_source_label(card->id);
      if (!key) continue;
      const int score = source_entry_matches(*entry, *card);
      if (score == 0) continue;
      // A higher score clears an earlier tie: scores 2, 2 and 3 pick the third card, while 3 and 3
      // under two labels pick none. Two cards with the same label do not make a tie.
      if (score > best) {
        best = score;
        best_key = std::move(key);
        ambiguous = false;
      } else if (score == best && key != best_key) {
        ambiguous = true;
      }
    }
    // Without a single best card the entry's own label serves, provided it normalises as a source
    // label; otherwise the entry gets no target.
    std::optional<std::string> target =
        best_key && !ambiguous ? best_key : normalize_source_label(entry->label);
    if (!target) continue;
    // A refusal is final: if label 1 led to S2 and then to S3, a later line giving S2 again must
    // not bring it back.
    if (remap.refused.contains(entry->label)) continue;
    const auto found = remap.targets.find(entry->label);
    if (found == remap.targets.end()) {
      remap.targets.emplace(entry->label, std::move(*target));
    } else if (found->second != *target) {
      remap.targets.erase(found);
      remap.refused.insert(entry->label);
    }
  }
  return remap;
}

bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A slash shares the prefix of the first part with later parts that are digits alone: "S1/2,S4"
// gives S1, S2 and S4, while "S1/T3" gives S1 and T3. The prefix starts anew after each comma.
std::vector<std::string> marker_tokens(std::string_view inner) {
  std::vector<std::string> tokens;
  for (std::size_t start = 0;;) {
    const std::size_t comma = inner.find(',', start);
    const std::string_view piece =
        inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::size_t slash_start = 0;
    std::string_view prefix;
    for (bool first = true;; first = false) {
      const std::size_t slash = piece.find('/', slash_start);
      const std::string_view part =
          piece.substr(slash_start, slash == std::string_view::npos ? std::string_view::npos : slash - slash_start);
      if (first) {
        tokens.emplace_back(part);
        prefix = part;
        while (!prefix.empty() && prefix.back() >= '0' && prefix.back() <= '9') prefix.remove_suffix(1);
      } else if (!prefix.empty() && all_ascii_digits(part)) {
        tokens.push_back(concat(prefix, part));
      } else {
        tokens.emplace_back(part);
      }
      if (slash == std::string_view::npos) break;
      slash_start = slash + 1;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return tokens;
}

// The replacement of one bracketed text, or none to leave it as written.
std::optional<std::string> remap_marker(std::string_view inner, const LabelRemap& remap) {
  std::vector<std::string> taken;
  for (const std::string& token : marker_tokens(inner)) {
    if (std::optional<std::string> label = normalize_source_label(token)) {
      taken.push_back(std::move(*label));
    } else if (std::optional<std::string> model = normalize_model_source_label(token);
               model && remap.model_labels.contains(*model)) {
      taken.push_back(std::move(*model));
    } else {
      // One token that is neither a source label nor in the model's list leaves the whole bracket
      // alone, so ordinary bracketed text is not cut in part.
      return std::nullopt;
    }
  }
  std::vector<std::string> labels;
  for (const std::string& label : taken) {
    // A label that normalises as a source label stands as it is; `targets` is consulted just for
    // the others.
    std::optional<std::string> resolved = normalize_source_label(label);
    if (!resolved)
      if (const auto found = remap.targets.find(label); found != remap.targets.end()) resolved = found->second;
    // Two model labels can lead to one source: if 1 and 2 both map to S3, "[1,2]" becomes "[S3]".
    if (resolved && std::find(labels.begin(), labels.end(), *resolved) == labels.end())
      labels.push_back(std::move(*resolved));
  }
  // An empty string tells the caller to delete the marker, unlike the missing value above, which
  // keeps it.
  if (labels.empty()) return std::string();
  return "[" + join_texts(labels, ",") + "]";
}

// The body's markers remapped through the model's own list; only the markers that change are
// rewritten, and a removal tidies only what it leaves.
std::string rewrite_body_markers(std::string body, const LabelRemap& remap) {
  const std::optional<std::vector<Match>> matches = pattern_find_all(source_like_marker_pattern(), body, kVerificationPass);
  if (!matches) return body;
  std::vector<MarkerEdit> edits;
  for (const Match& match : *matches) {
    // A bracket directly before "(" is the text of a link, and rewriting it would damage the link.
    const bool is_link = match.end() < body.size() && body[match.end()] == '(';
    const std::string_view inner = trim(match.group(1).value_or(""));
    if (is_link || inner.empty()) continue;
    std::optional<std::string> replacement = remap_marker(inner, remap);
    if (replacement && *replacement != match.text()) edits.push_back({match.start(), match.end(), std::move(*replacement)});
  }
  if (edits.empty()) return body;
  return apply_marker_edits(body, edits);
}

bool starts_list_line(std::string_view trimmed) {
  return trimmed.size() > 1 && (starts_with(trimmed, "- ") || starts_with(trimmed, "* ") || starts_with(trimmed, "+ "));
}

// True when no body line outside the answer's own sections carries a citation marker; a
// search-metrics remark does not count.
bool body_lacks_markers(std::string_view body) {
  bool in_section = false;
  for (const std::string_view line : answer_lines(body)) {
    if (is_answer_section_heading(line)) {
      in_section = true;
      continue;
    }
    // Blank, indented, list, table and entry lines stay in the section. The first other line ends
    // it and is itself checked for a marker below, so body text after a source list still counts.
    if (in_section) {
      const std::string_view t = trim(line);
      const bool inside = t.empty() || starts_with(line, " ") || starts_with(line, "\t") || starts_list_line(t) ||
                          pattern_matches(ordered_list_item_pattern(), t, kVerificationPass) || starts_with(t, "|") ||
                          is_source_entry_line(t);
      if (inside) continue;
      in_section = false;
    }
    // Markers are cut out first so that one attached inside the remark does not hide the phrase. A
    // line with the remark is passed over even when it cites something.
    const std::string stripped(trim(pattern_replace_all(citation_pattern(), std::string(line), "", kVerificationPass)));
    if (contains_text(ascii_lower(stripped), "this analysis uses search metrics") ||
        contains_text(stripped, "本轮分析使用检索统计") || contains_text(stripped, "この分析では検索統計"))
      continue;
    if (pattern_matches(citation_pattern(), line, kVerificationPass)) return false;
  }
  return true;
}

}  // namespace

bool is_answer_section_heading(std::string_view line) {
  return pattern_matches(sources_section_heading_pattern(), line, kVerificationPass) ||
         pattern_matches(verification_section_heading_pattern(), line, kVerificationPass) ||
         pattern_matches(search_traceability_section_heading_pattern(), line, kVerificationPass) ||
         pattern_matches(data_source_section_heading_pattern(), line, kVerificationPass);
}

VerifiedAnswer verify_answer_evidence(std::string raw_text, const VerifyAnswerInput& input) {
  PatternPassScope scope(kVerificationPass);
  ProseText prose(raw_text);
  std::string text = prose.take();
  VerifiedAnswer result;
  // Has to be read here, because the text is moved into the normaliser below.
  const bool substantive = is_substantive(text);
  const AnswerLanguage language = answer_language_of(input.language_tag);
  std::vector<const EvidenceCard*> content;
  for (const EvidenceCard& card : input.sources)
    if (is_content_card(card)) content.push_back(&card);
  const bool has_content = !content.empty();

  bool mixed = input.mixed_evidence;
  if (!mixed) {
    // Each lane counts once however many cards it holds: cards in lanes 0 and 2 add up to 2 and
    // are mixed, five cards in lane 1 add up to 1.
    std::array<bool, kEvidenceLaneCount> lanes{};
    for (const EvidenceCard* card : content) lanes[static_cast<std::size_t>(evidence_lane_of(*card))] = true;
    mixed = static_cast<int>(lanes[0]) + lanes[1] + lanes[2] >= 2;
  }
  LabelSet known;
  for (const EvidenceCard* card : content)
    if (std::optional<std::string> label = normalize_source_label(card->id)) known.insert(std::move(*label));

  NormalizedAnswer normalized = normalize_answer_markdown(std::move(text), known);
  // A short answer without unknown labels ends here, with no issue and no appendix, even in strict
  // mode or with mixed evidence.
  if (!substantive && normalized.unknown_labels == 0) {
    result.text = prose.restore(normalized.text);
    return result;
  }
  AnswerSections sections = split_answer_sections(normalized.text);
  const LabelRemap remap = read_model_source_list(sections.source_lines, content);
  std::string body = remap.model_labels.empty() ? std::move(sections.body)
                                                : rewrite_body_markers(std::move(sections.body), remap);
  bool sources_heading = false;
  for (const std::string_view line : answer_lines(body))
    sources_heading = sources_heading || pattern_matches(sources_section_heading_pattern(), line, kVerificationPass);

  bool no_body_marker = body_lacks_markers(body);
  // When the content comes from one local document, missing markers are accepted, except in strict
  // mode or with mixed evidence.
  if (!is_strict(input.evidence_mode) && !mixed && single_local_document(content)) no_body_marker = false;

  // Without content cards unknown labels are still removed, but no issue is raised for them.
  const bool invalid = normalized.unknown_labels > 0 && has_content;
  const bool missing = no_body_marker && substantive && has_content;
  const bool problem = invalid || missing;
  if (invalid)
    result.issues.push_back(make_verification_issue(kInvalidSourceMarkers, language));
  else if (missing)
    result.issues.push_back(make_verification_issue(kMissingSourceMarkers, language));
  // These issues accompany an invalid or missing marker issue and are not raised on their own.
  if (has_content && problem) {
    if (is_strict(input.evidence_mode)) result.issues.push_back(make_verification_issue(kStrictModeRequiresMarkers, language));
    if (input.verification_risk == "high") result.issues.push_back(make_verification_issue(kHighVerificationRisk, language));
    if (mixed) {
      result.issues.push_back(make_verification_issue(kMixedEvidenceLane, language));
      result.issues.push_back(make_verification_issue(kMixedEvidenceCrossLane, language));
    }
  }
  // With content cards, one lane, no problem and a sources heading of its own, an answer gets no
  // appendix. Without content cards it must be substantive, lack that heading and have output
  // paths or receipts to report.
  const bool needed = has_content ? problem || !sources_heading || mixed
                                  : substantive && !sources_heading && (input.has_output_paths || !input.receipts.empty());
  if (!needed) {
    result.text = prose.restore(body);
    return result;
  }
  // The builder reads the body while code is still masked and may add to `result.issues`. Its text
  // is joined after the restore, so it does not pass through it.
  SourceAppendix appendix = build_answer_source_appendix(body, content, input.receipts, input.has_output_paths,
                                                         language, mixed, result.issues);
  result.text = concat(prose.restore(body), "\n\n---\n\n", appendix.text);
  result.cards = std::move(appendix.cards);
  return result;
}

}  // namespace halvet
