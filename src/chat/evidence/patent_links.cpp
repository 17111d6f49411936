/*
 * Finds inline Markdown links, standalone patent numbers, table cells and citation markers in
 * answer text, and groups registered evidence cards by patent number. The text helpers build on
 * one another: locate_patent_mention looks through the links first, then for the bare number, and
 * asks mention_span_end how far the mention reaches. Both index builders start from the same
 * filtered cards, but the label index can fall back on cards that are not patent records, while
 * the link index takes patent records only. Views in links and mentions point into the caller's
 * text, which must outlive them.
 */
#include "chat/evidence/patent_links.h"

#include <algorithm>

#include "infra/answer_prose.h"
#include "chat/evidence/citation_units.h"
#include "chat/evidence/evidence_lanes.h"
#include "chat/evidence/evidence_patterns.h"
#include "chat/evidence/source_identity.h"
#include "chat/evidence/source_label.h"
#include "chat/evidence/source_registry.h"
#include "infra/text.h"

namespace halvet {

namespace {

constexpr std::string_view kLinksPass = "patent links";
// No byte position can equal this value, so it marks opening bytes left unclosed as well as bytes
// that open nothing.
constexpr std::size_t kNoPartner = static_cast<std::size_t>(-1);

// Tests ASCII only: the bytes of a multi-byte UTF-8 character count as neither, so a number
// written directly against Chinese text still stands alone.
bool is_letter_or_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// For each opening byte, the position of its closing partner by stack matching (what a
// depth scan from the opening byte finds), or kNoPartner.
std::vector<std::size_t> partners(std::string_view text, char open, char close) {
  std::vector<std::size_t> partner(text.size(), kNoPartner);
  // In "[a[b]" the closing bracket at 4 pairs with the opening one at 2, and the one at 0 stays
  // without a partner.
  std::vector<std::size_t> stack;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == open) {
      stack.push_back(i);
    } else if (text[i] == close && !stack.empty()) {
      partner[stack.back()] = i;
      stack.pop_back();
    }
  }
  return partner;
}

std::vector<MarkdownLink> scan_links(std::string_view text, bool first_only) {
  std::vector<MarkdownLink> links;
  if (text.find('[') == std::string_view::npos) return links;
  const std::vector<std::size_t> bracket = partners(text, '[', ']');
  const std::vector<std::size_t> paren = partners(text, '(', ')');
  std::size_t i = 0;
  while (i + 1 < text.size()) {
    if (text[i] != '[') {
      ++i;
      continue;
    }
    const std::size_t c = bracket[i];
    // The kNoPartner test must come first, since adding 2 to that value wraps round to 1 and could
    // pass the length test. The length test in turn keeps the reads at c + 1 inside the text.
    if (c == kNoPartner || c + 2 >= text.size() || text[c + 1] != '(' || paren[c + 1] == kNoPartner) {
      // Moves on by one byte, not past the closing bracket, so the inner link of "[see [a](b)]" is
      // still found.
      ++i;
      continue;
    }
    const std::size_t e = paren[c + 1];
    // For "[a](b)" i is 0, c is 2 and e is 5, which gives label "a", target "b", start 0 and end
    // 6.
    links.push_back({text.substr(i + 1, c - i - 1), text.substr(c + 2, e - c - 2), i, e + 1});
    if (first_only) break;
    // Resuming after the closing parenthesis keeps links from overlapping and leaves out any link
    // nested in this one.
    i = e + 1;
  }
  return links;
}

}  // namespace

std::vector<MarkdownLink> find_markdown_links(std::string_view text) { return scan_links(text, false); }

std::string squeeze_whitespace(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  bool gap = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (is_unicode_whitespace(next_scalar(text, pos))) {
      // The blank is owed here but written only once another word follows, so white space at
      // either end leaves nothing.
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out += text.substr(start, pos - start);
  }
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> find_standalone_token(std::string_view text,
                                                                         std::string_view token) {
  if (text.empty() || token.empty()) return std::nullopt;
  // Changing ASCII case keeps the byte count, so offsets found in the copy hold for the original
  // text.
  const std::string upper = ascii_upper(text);
  const std::string needle = ascii_upper(token);
  std::size_t from = 0;
  while (true) {
    const std::size_t at = upper.find(needle, from);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t end = at + needle.size();
    const bool before_ok = at == 0 || !is_letter_or_digit(upper[at - 1]);
    const bool after_ok = end == upper.size() || !is_letter_or_digit(upper[end]);
    if (before_ok && after_ok) return std::pair{at, end};
    // For "CN1" in "CN12 CN1" the hit at 0 is refused because "2" follows, and the search goes on
    // from 3 to return 5 and 8. With a token of letters and digits nothing is lost by skipping the
    // whole hit: an occurrence starting inside it would have a letter or digit before it.
    from = end;
  }
}

// The count includes the leading pipe, so "| a" is refused while "| a | b", without a closing
// pipe, is a row.
bool is_table_row_line(std::string_view line) {
  const std::string_view t = trim_start(line);
  return !t.empty() && t.front() == '|' && std::count(t.begin(), t.end(), '|') >= 2;
}

std::size_t mention_span_end(std::string_view text, std::size_t from) {
  // Taking substr from beyond the end would throw, so the start is clamped; the span is then
  // empty.
  from = std::min(from, text.size());
  const std::string_view rest = text.substr(from);
  std::size_t end = text.size();
  if (const std::vector<MarkdownLink> links = scan_links(rest, true); !links.empty())
    end = std::min(end, from + links.front().start);
  if (const std::optional<Match> token = evidence_pattern_find(fallback_patent_token_pattern(), rest, kLinksPass))
    end = std::min(end, from + token->start());
  // The whole text is tested, since the rest starts in the middle of a cell and need not begin
  // with a pipe.
  if (is_table_row_line(text))
    if (const std::size_t pipe = rest.find('|'); pipe != std::string_view::npos) end = std::min(end, from + pipe);
  return end;
}

// A link whose label holds the number wins even over a bare occurrence earlier in the text, so
// that markers are placed after the link and not inside its label.
std::optional<PatentMention> locate_patent_mention(std::string_view text, std::string_view patent_number) {
  for (const MarkdownLink& link : find_markdown_links(text)) {
    const std::string label = squeeze_whitespace(link.label);
    if (label.empty() || !find_standalone_token(label, patent_number)) continue;
    return PatentMention{true, link, link.start, link.end, mention_span_end(text, link.end)};
  }
  if (const auto found = find_standalone_token(text, patent_number))
    return PatentMention{false, {}, found->first, found->second, mention_span_end(text, found->second)};
  return std::nullopt;
}

std::string strip_citation_markers(std::string_view line) {
  const std::optional<std::vector<Match>> markers = pattern_find_all(citation_pattern(), line, kLinksPass);
  if (!markers || markers->empty()) return std::string(trim_end(line));
  std::vector<MarkerEdit> edits;
  for (const Match& marker : *markers) edits.push_back({marker.start(), marker.end(), std::string()});
  // A line that loses every marker keeps nothing of the brackets they stood in.
  return std::string(trim_end(replace_all_text(apply_marker_edits(line, edits), "( )", "")));
}

// "| a | b |" gives "a" and "b"; "||" gives one empty cell, so a row yields at least one cell.
std::optional<std::vector<std::string>> split_table_row(std::string_view line) {
  if (!is_table_row_line(line)) return std::nullopt;
  std::string_view rest = trim(line);
  if (starts_with(rest, "|")) rest.remove_prefix(1);
  if (ends_with(rest, "|")) rest.remove_suffix(1);
  std::vector<std::string> cells;
  std::size_t start = 0;
  while (true) {
    const std::size_t pipe = rest.find('|', start);
    cells.emplace_back(trim(rest.substr(start, pipe == std::string_view::npos ? std::string_view::npos : pipe - start)));
    if (pipe == std::string_view::npos) break;
    start = pipe + 1;
  }
  return cells;
}

std::optional<std::size_t> patent_number_column(std::string_view line) {
  const std::optional<std::vector<std::string>> cells = split_table_row(line);
  if (!cells) return std::nullopt;
  for (std::size_t i = 0; i < cells->size(); ++i) {
    // Emphasis marks, backquotes and blanks are dropped and letters lower-cased, so "**Patent
    // Number**" is compared as "patentnumber". A heading need only contain one of the words, and
    // the leftmost such cell wins.
    std::string key;
    for (const char c : ascii_lower((*cells)[i]))
      if (c != '*' && c != '`' && c != ' ') key.push_back(c);
    for (std::string_view word : {"专利号", "专利编号", "patentnumber", "publicationnumber"})
      if (contains_text(key, word)) return i;
  }
  return std::nullopt;
}

std::string citation_suffix(const std::vector<std::string>& labels) {
  std::string suffix;
  for (const std::string& label : labels) suffix += concat(" [", label, "]");
  return suffix;
}

// Labels that no registered source carries pass through here, unlike in
// keep_registered_non_patent_labels, which drops them as well.
std::vector<std::string> drop_patent_labels(const std::vector<std::string>& labels, const PatentLabelIndex& index) {
  std::vector<std::string> kept;
  for (const std::string& label : labels)
    if (!index.patent_labels.contains(label)) kept.push_back(label);
  return kept;
}

std::vector<std::string> keep_registered_non_patent_labels(const std::vector<std::string>& labels,
                                                           const PatentLabelIndex& index) {
  std::vector<std::string> kept;
  for (const std::string& label : labels)
    if (index.registered_labels.contains(label) && !index.patent_labels.contains(label)) kept.push_back(label);
  return kept;
}

bool is_patent_evidence_card(const EvidenceCard& card) {
  if (!card.evidence_kind) return false;
  const std::string_view kind = *card.evidence_kind;
  return (ascii_iequals(kind, "fetch_record") || ascii_iequals(kind, "fetch_excerpt") ||
          ascii_iequals(kind, "search_record")) &&
         ascii_iequals(card.source_type, "patent");
}

namespace {

// The registered sources both indexes take in: neither search summary entries nor tool
// summaries.
std::vector<const EvidenceCard*> index_candidates(const std::vector<EvidenceCard>& sources) {
  // The pointers refer to elements of sources, so the result must not outlive that vector.
  std::vector<const EvidenceCard*> candidates;
  for (const EvidenceCard& card : sources)
    if (!is_search_summary_entry(card) && !is_tool_summary_text(card.source_id, card.locator, card.claim))
      candidates.push_back(&card);
  return candidates;
}

}  // namespace

PatentLabelIndex build_patent_label_index(const std::vector<EvidenceCard>& sources) {
  PatentLabelIndex index;
  const std::vector<const EvidenceCard*> candidates = index_candidates(sources);
  std::vector<const EvidenceCard*> patents;
  for (const EvidenceCard* card : candidates) {
    // Labels of non-patent cards are recorded too, which later lets a pass tell a registered
    // non-patent source from an unknown label.
    if (std::optional<std::string> label = normalize_source_label(card->id))
      index.registered_labels.insert(std::move(*label));
    if (is_patent_evidence_card(*card)) patents.push_back(card);
  }
  // Without a single patent record, any candidate that yields a patent number may stand for that
  // patent.
  if (patents.empty()) patents = candidates;
  for (const EvidenceCard* card : patents) {
    std::optional<std::string> label = normalize_source_label(card->id);
    if (!label) continue;
    std::optional<std::string> number = card_patent_number(*card);
    if (!number) continue;
    std::vector<std::string>& labels = index.labels_by_patent[*number];
    // Skipping a repeated label before both lists grow keeps labels_by_patent and
    // candidates_by_patent in step, entry for entry, and no list stays empty.
    if (std::find(labels.begin(), labels.end(), *label) != labels.end()) continue;
    labels.push_back(*label);
    index.candidates_by_patent[*number].push_back(
        {*label, card->evidence_kind, card->locator, citation_support_of(*card)});
    index.patent_labels.insert(std::move(*label));
  }
  // The map iterates in key order, which gives patent_numbers its byte order.
  for (const auto& [number, labels] : index.labels_by_patent) index.patent_numbers.push_back(number);
  return index;
}

PatentLinkIndex build_patent_link_index(const std::vector<EvidenceCard>& sources) {
  std::vector<const EvidenceCard*> candidates = index_candidates(sources);
  if (candidates.empty())
    for (const EvidenceCard& card : sources)
      if (!is_search_summary_entry(card)) candidates.push_back(&card);
  std::map<std::string, std::vector<std::string>, std::less<>> links;
  for (const EvidenceCard* card : candidates) {
    if (!is_patent_evidence_card(*card)) continue;
    std::optional<std::string> number = card_patent_number(*card);
    std::optional<std::string> link = card_link(*card);
    if (!number || !link) continue;
    std::vector<std::string>& distinct = links[*number];
    if (std::find(distinct.begin(), distinct.end(), *link) == distinct.end()) distinct.push_back(std::move(*link));
  }
  PatentLinkIndex index;
  // Two cards with the same link count once and give that link; two different links give an entry
  // without a value. A number whose cards have no link gets no entry, so callers must test both
  // the lookup and the value.
  for (auto& [number, distinct] : links)
    index.emplace(number, distinct.size() == 1 ? std::optional<std::string>(distinct.front()) : std::nullopt);
  return index;
}

}  // namespace halvet
