/*
 * Reads the citations and the source list a model wrote in its answer and ties them to evidence
 * cards. The answer is first split into body and source lines; a readable source line is parsed
 * into comparable fields, scored against the known cards, and turned into a card of its own when
 * none fits. If the source section yields no card, selection falls back on the bracketed markers
 * in the text. Text fields are compared in normalised form, so both sides of a comparison must go
 * through the same normalising function.
 */
#include "chat/evidence/model_sources.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>

#include "chat/evidence/answer_patterns.h"
#include "chat/evidence/answer_markdown.h"
#include "infra/answer_prose.h"
#include "chat/evidence/citation_units.h"
#include "chat/evidence/evidence_lanes.h"
#include "chat/evidence/evidence_patterns.h"
#include "chat/evidence/source_identity.h"
#include "chat/evidence/source_label.h"
#include "chat/evidence/source_registry.h"
#include "infra/crypto.h"
#include "infra/regex.h"
#include "infra/text.h"
#include "infra/time.h"

namespace halvet {

namespace {

// Doubles as the sign that a line names no locator: source_entry_line returns it, and
// parse_model_source_entries compares against it.
constexpr std::string_view kDefaultLocator = "model-authored source entry";
constexpr std::string_view kSectionsPass = "answer sections";

enum class Section { body, sources, verification, traceability };

// A pattern's verdict on a line; a hit limit counts as no match.
bool line_matches(const Regex& regex, std::string_view line, bool& limit_hit) {
  Result<bool> matched = regex.is_match(line);
  if (!matched) {
    // The flag is set here but not cleared on success, so one variable can collect hits over a
    // whole answer.
    limit_hit = true;
    return false;
  }
  return *matched;
}

// `at` must lie inside the text. The curly marks take three bytes each in UTF-8; close to the end
// substr yields fewer bytes and the comparison just fails.
bool is_quote_mark(std::string_view text, std::size_t at, std::size_t& length) {
  if (text[at] == '"') {
    length = 1;
    return true;
  }
  if (text.substr(at, 3) == "\xE2\x80\x9C" || text.substr(at, 3) == "\xE2\x80\x9D") {
    length = 3;
    return true;
  }
  return false;
}

// The text after the first quote mark up to the next one (or the end); none without one.
std::optional<std::string_view> first_quoted(std::string_view text) {
  // Marks are not paired by shape, so a straight quote can close a curly one. An unclosed quote
  // runs to the end of the text.
  std::size_t length = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_quote_mark(text, i, length)) continue;
    const std::size_t start = i + length;
    for (std::size_t j = start; j < text.size(); ++j) {
      std::size_t end_length = 0;
      if (is_quote_mark(text, j, end_length)) return text.substr(start, j - start);
    }
    return text.substr(start);
  }
  return std::nullopt;
}

std::optional<std::string> first_patent_token(std::string_view text) {
  const std::optional<Match> found = evidence_pattern_find(fallback_patent_token_pattern(), text, "model sources");
  if (!found) return std::nullopt;
  return normalize_patent_number(found->group(1).value_or(""));
}

std::optional<std::string> first_http_url(std::string_view text) {
  const std::optional<Match> found = evidence_pattern_find(http_url_pattern(), text, "model sources");
  if (!found) return std::nullopt;
  // The pattern stops only at whitespace or ")", so a comma or period that follows the URL in the
  // line is still attached and has to go before the URL is made canonical.
  std::string_view url = found->text();
  while (!url.empty() && (url.back() == ',' || url.back() == '.')) url.remove_suffix(1);
  return canonical_source_url(url);
}

// The label and text of a model source line.
struct SourceLine {
  std::string label;
  std::string text;
};

// `model_label`: the label read by normalize_model_source_label, else by
// normalize_source_label (which the cited-source collection keys on).
std::optional<SourceLine> read_source_line(std::string_view line, bool model_label = false) {
  const std::optional<Match> found = evidence_pattern_find(model_source_list_entry_pattern(), line, "model sources");
  if (!found) return std::nullopt;
  const std::string_view raw_label = found->group(1).value_or("");
  // The wider reading accepts labels beyond the numbered ones; the stricter one refuses them, and
  // then the whole line is not a source line.
  std::optional<std::string> label =
      model_label ? normalize_model_source_label(raw_label) : normalize_source_label(raw_label);
  if (!label) return std::nullopt;
  std::string text(trim(found->group(2).value_or("")));
  // A label followed only by blanks can still match, because the pattern may give one of those
  // blanks to group 2. Hence the check after trimming.
  if (text.empty()) return std::nullopt;
  return SourceLine{std::move(*label), std::move(text)};
}

// Cards that pass this test are kept out of the results of the citation functions below.
bool is_summary_or_aggregate(const EvidenceCard& card) {
  return is_tool_summary_text(card.source_id, card.locator, card.claim) || is_search_summary_entry(card);
}

// Tells a real tie from one source listed twice: equal scores of two such cards do not make a
// match ambiguous.
bool same_source(const EvidenceCard& a, const EvidenceCard& b) {
  return a.citation_unit_id == b.citation_unit_id && ascii_iequals(a.source_id, b.source_id) &&
         a.locator == b.locator && a.artifact_ref == b.artifact_ref;
}

// Comparing numbers puts S10 after S2, which comparing text would not. A card without a valid
// label gets the largest value and sorts last.
std::uint32_t label_number(const EvidenceCard& card) {
  const std::optional<std::string> label = normalize_source_label(card.id);
  if (!label) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::stoul(label->substr(1)));
}

}  // namespace

// Drops repeats within one marker and skips pieces that are no valid label. The order of first
// appearance is kept.
std::vector<std::string> marker_labels(std::string_view marker) {
  std::string_view inside = trim(marker);
  while (!inside.empty() && (inside.front() == '[' || inside.front() == ']')) inside.remove_prefix(1);
  while (!inside.empty() && (inside.back() == '[' || inside.back() == ']')) inside.remove_suffix(1);
  std::vector<std::string> labels;
  if (inside.empty()) return labels;
  std::size_t start = 0;
  // The "<=" lets a trailing comma produce one empty last piece; substr at the end position is
  // valid, and the missing next comma then ends the loop.
  while (start <= inside.size()) {
    const std::size_t comma = inside.find(',', start);
    const std::string_view piece = inside.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (std::optional<std::string> label = normalize_source_label(piece))
      if (std::find(labels.begin(), labels.end(), *label) == labels.end()) labels.push_back(std::move(*label));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return labels;
}

// Labels repeat when several markers name them, since only marker_labels removes duplicates. A hit
// limit gives the same empty list as a text without markers.
std::vector<std::string> find_citation_markers(std::string_view text) {
  std::vector<std::string> labels;
  const std::optional<std::vector<Match>> markers = pattern_find_all(citation_pattern(), text, "citation markers");
  if (!markers) return labels;
  for (const Match& marker : *markers)
    for (std::string& label : marker_labels(marker.text())) labels.push_back(std::move(label));
  return labels;
}

// Builds a key for comparison rather than text for display: quote marks are stripped from both
// ends, inner whitespace becomes single spaces, and ASCII letters are upper-cased. The input "Foo
// bar" in quotes becomes FOO BAR. Text with nothing left gives nullopt, so two blank fields need
// care: as optionals they would compare equal.
std::optional<std::string> collapse_whitespace(std::string_view text) {
  text = trim(text);
  auto strip_quote = [&text](bool front) {
    static constexpr std::string_view kMarks[] = {"\"", "'", "`", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9C",
                                                  "\xE2\x80\x9D"};
    for (std::string_view mark : kMarks) {
      if (front && starts_with(text, mark)) {
        text.remove_prefix(mark.size());
        return true;
      }
      if (!front && ends_with(text, mark)) {
        text.remove_suffix(mark.size());
        return true;
      }
    }
    return false;
  };
  // Repeats until no mark is left, so nested quotes go as well.
  while (strip_quote(true)) {
  }
  while (strip_quote(false)) {
  }
  std::string out;
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(text, pos);
    if (is_unicode_whitespace(c)) {
      // A space is owed only once something has been written, and it is paid before the next
      // visible character. Blanks uncovered by the quote stripping therefore vanish at both ends.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out += text.substr(start, pos - start);
  }
  if (out.empty()) return std::nullopt;
  return ascii_upper(out);
}

// The word must not run on into a letter or digit: "web, ..." is of kind web, "website" is not.
// The rest keeps its original case, cut at an offset found in the lower-cased copy, which works
// because ASCII lowering leaves byte positions alone.
std::optional<std::pair<std::string, std::string>> source_kind_label(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (std::string_view word : {"patent", "paper", "news", "web", "internal_doc", "artifact", "notice"}) {
    if (!starts_with(lower, word)) continue;
    if (lower.size() > word.size()) {
      const char next = lower[word.size()];
      if ((next >= 'a' && next <= 'z') || (next >= '0' && next <= '9')) continue;
    }
    return std::pair{std::string(word), std::string(trim_start(text.substr(word.size())))};
  }
  return std::nullopt;
}

// Everything from the last "retrieved_at:" on is cut first, so the date cannot end up in the
// locator. For "patent X, locator: claim 1, retrieved_at: T" the text shrinks to "patent X,
// locator: claim 1" and the result is "locator: claim 1".
std::string source_entry_line(std::string_view text) {
  if (const std::size_t last = text.rfind("retrieved_at:"); last != std::string_view::npos) {
    text = trim_end(text.substr(0, last));
    while (!text.empty() && text.back() == ',') text.remove_suffix(1);
    text = trim_end(text);
  }
  // The array order is the priority, not the position in the line. A value runs to the end of the
  // remaining text, and a marker with an empty value gives way to the next one.
  for (const auto& [marker, name] : {std::pair{", locator:", "locator"}, std::pair{", query:", "query"},
                                     std::pair{", keywords:", "keywords"}, std::pair{", semantic:", "semantic"}}) {
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view value = trim(text.substr(at + std::string_view(marker).size()));
    while (!value.empty() && value.back() == ',') value.remove_suffix(1);
    value = trim(value);
    if (!value.empty()) return concat(name, ": ", value);
  }
  return std::string(kDefaultLocator);
}

// Tries the numbered form first, then accepts up to 32 bytes of ASCII letters, digits, "-", "."
// and "/", upper-cased. Blanks or other characters inside refuse the label.
std::optional<std::string> normalize_model_source_label(std::string_view text) {
  text = trim(text);
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  if (std::optional<std::string> label = normalize_source_label(text)) return label;
  if (text.size() > 32) return std::nullopt;
  for (const char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '/';
    if (!allowed) return std::nullopt;
  }
  return ascii_upper(text);
}

std::optional<ModelSourceEntry> parse_model_source_entries(std::string_view line) {
  std::optional<SourceLine> source = read_source_line(line, true);
  if (!source) return std::nullopt;
  // The fields are optional and independent: one that cannot be read stays unset and takes no part
  // in the scoring.
  ModelSourceEntry entry;
  entry.label = source->label;
  const std::string_view rest = source->text;
  entry.url = first_http_url(rest);
  if (std::optional<std::string_view> quoted = first_quoted(rest)) entry.title = collapse_whitespace(*quoted);
  entry.patent_number = first_patent_token(rest);
  // The default text is left out, otherwise a line without a locator would match a card that
  // merely carries the same default.
  if (const std::string locator = source_entry_line(rest); locator != kDefaultLocator)
    entry.locator = collapse_whitespace(locator);
  if (auto kind = source_kind_label(rest)) {
    entry.kind = kind->first;
    const std::string_view remaining = kind->second;
    const std::string_view identifier = trim(remaining.substr(0, remaining.find(',')));
    // "patent CN114514810A, ..." gives CN114514810A, while "patent, CN114514810A" gives nothing,
    // as the piece before the comma is empty. Web addresses are skipped because the URL field
    // covers them.
    if (!identifier.empty() && !(identifier.size() >= 4 && starts_with(identifier, "http")))
      entry.identifier = collapse_whitespace(identifier);
  }
  return entry;
}

// Returns the strongest single piece of evidence, not a sum; 0 means no match. An equal title
// gives 70, or 80 when the kind agrees too. If the locator is also equal, the result is 88, the
// larger of 80 and 88.
int source_entry_matches(const ModelSourceEntry& entry, const EvidenceCard& card) {
  // Testing that the entry has a locator first keeps two absent values from counting as equal. The
  // same guard stands before the other comparisons.
  const bool locator = entry.locator && entry.locator == collapse_whitespace(card.locator);
  // An equal link settles the score at once, above anything the later steps can reach. A different
  // link does not rule the card out; the weaker fields are still tried.
  if (entry.url)
    if (std::optional<std::string> link = card_link(card); link && canonical_source_url(*link) == *entry.url)
      return locator ? 110 : 100;
  const bool kind = entry.kind && ascii_iequals(*entry.kind, card.source_type);
  int score = 0;
  if (entry.patent_number && entry.patent_number == card_patent_number(card)) score = 90;
  if (entry.identifier && entry.identifier == collapse_whitespace(card.source_id)) score = std::max(score, kind ? 85 : 75);
  if (entry.title && entry.title == collapse_whitespace(card.source_title)) score = std::max(score, kind ? 80 : 70);
  if (locator) score = std::max(score, kind ? 88 : 78);
  return score;
}

AnswerSections split_answer_sections(std::string_view raw_answer) {
  ProseText prose(raw_answer);
  // Headings are looked for in the masked text, and restore is applied to what leaves the
  // function. The views in `body` point into `masked`, which must outlive them.
  const std::string masked = prose.take();
  const std::string_view answer = masked;
  AnswerSections sections;
  Section state = Section::body;
  bool limit_hit = false;
  std::vector<std::string_view> body;
  for (std::string_view line : answer_lines(answer)) {
    if (is_sources_heading_line(line, limit_hit)) {
      state = Section::sources;
    } else if (line_matches(verification_heading_regex(), line, limit_hit)) {
      state = Section::verification;
    } else if (line_matches(search_traceability_heading_regex(), line, limit_hit)) {
      // Heading lines of the three special sections are dropped, and so is the content of
      // verification and traceability. Any other line starting with "#" returns to the body:
      // "Intro", "## Sources", "- [S1] X", "## Next" gives one source line and the body "Intro",
      // "## Next".
      state = Section::traceability;
    } else if (state == Section::body || starts_with(trim_start(line), "#")) {
      body.push_back(line);
      state = Section::body;
    } else if (state == Section::sources) {
      sections.source_lines.push_back(prose.restore(line));
    }
  }
  if (limit_hit) warn_answer_pattern_limit("section heading regex", kSectionsPass);
  // Removing sections can leave long runs of blank lines; the loop repeats until no three line
  // feeds stand in a row.
  std::string joined = join_texts(std::vector<std::string>(body.begin(), body.end()), "\n");
  while (contains_text(joined, "\n\n\n")) joined = replace_all_text(std::move(joined), "\n\n\n", "\n\n");
  sections.body = prose.restore(trim(joined));
  return sections;
}

// Either a known prefix or a recovery reference together with the bundle path is enough. ASCII
// lowering leaves the Chinese and Japanese prefixes as they are, so one lower-cased copy serves
// the three tests.
bool is_tool_provenance_text(std::string_view text) {
  const std::string lower = ascii_lower(trim(text));
  if (starts_with(lower, "工具追溯:") || starts_with(lower, "ツール追跡:") || starts_with(lower, "tool provenance:"))
    return true;
  return (contains_text(lower, "recovery_ref=") || contains_text(lower, "recovery_entry_ref=")) &&
         contains_text(lower, "@session/tool_bundles");
}

std::optional<EvidenceCard> card_from_model_source_line(std::string_view line) {
  // Uses the stricter label reading, so a line labelled with free text yields no card here,
  // although parse_model_source_entries would accept it.
  std::optional<SourceLine> source = read_source_line(line);
  if (!source) return std::nullopt;
  const std::string& text = source->text;
  const std::string lower = ascii_lower(text);
  if (starts_with(text, "检索汇总:") || starts_with(text, "検索サマリー:") || starts_with(lower, "search summary:"))
    return std::nullopt;
  // A statistics word alone does not disqualify a line; it must come with "artifact:".
  if ((contains_text(lower, "matched_total") || contains_text(lower, "returned_count") ||
       contains_text(lower, "total_available")) &&
      contains_text(lower, "artifact:"))
    return std::nullopt;
  if (is_tool_provenance_text(text)) return std::nullopt;
  const std::optional<ModelSourceEntry> entry = parse_model_source_entries(line);
  EvidenceCard card;
  card.id = source->label;
  card.claim = text;
  card.source_type = entry && entry->kind ? *entry->kind : std::string("source");
  // Identity is taken from the patent number, then the URL, then the whole normalised text. The
  // prefix keeps the three kinds of id apart.
  if (entry && entry->patent_number)
    card.source_id = "pn:" + *entry->patent_number;
  else if (entry && entry->url)
    card.source_id = "url:" + *entry->url;
  else
    card.source_id = "model:" + collapse_whitespace(text).value_or(ascii_upper(text));
  // The quote is read again because entry->title is an upper-cased key, while the card's title
  // should keep the case the model wrote.
  const std::optional<std::string_view> quoted = first_quoted(text);
  const std::string_view title = quoted ? trim(*quoted) : std::string_view();
  if (!title.empty()) {
    card.source_title = std::string(title);
  } else if (entry && entry->patent_number) {
    card.source_title = *entry->patent_number;
  } else if (auto kind = source_kind_label(text);
             kind && !trim(std::string_view(kind->second).substr(0, kind->second.find(','))).empty()) {
    card.source_title = std::string(trim(std::string_view(kind->second).substr(0, kind->second.find(','))));
  } else {
    card.source_title = "Source detail";
  }
  card.url_or_path = entry && entry->url ? *entry->url : std::string();
  card.locator = source_entry_line(text);
  // The hash covers the trimmed text after the label, so relabelling a line does not change it.
  card.snippet_hash = "sha256:" + sha256_hex(text);
  std::string_view retrieved;
  if (const std::size_t at = text.rfind("retrieved_at:"); at != std::string::npos) {
    // 13 is the length of "retrieved_at:". The value is kept as written and not checked for being
    // a date.
    retrieved = trim(std::string_view(text).substr(at + 13));
    while (!retrieved.empty() && retrieved.back() == '.') retrieved.remove_suffix(1);
    retrieved = trim(retrieved);
  }
  // Without a value the current time is used, so two runs over the same line can give different
  // cards.
  card.retrieved_at = retrieved.empty() ? rfc3339_utc_offset(now()) : std::string(retrieved);
  if (entry && entry->patent_number) card.patent_number = entry->patent_number;
  if (entry && entry->url && !entry->url->empty()) card.canonical_url = entry->url;
  card.evidence_kind = "model_sources_appendix";
  card.confidence = 0.0F;
  return card;
}

// Each source line is resolved in three steps: best score, then equal label, then a card built
// from the line itself. The cards in `sources` are copied, not changed.
std::vector<EvidenceCard> collect_cited_sources(std::string_view answer, const std::vector<EvidenceCard>& sources) {
  const AnswerSections sections = split_answer_sections(answer);
  AnswerSourceRegistry result;
  std::vector<std::string> seen;
  std::vector<std::string> taken;
  for (const std::string& line : sections.source_lines) {
    const std::optional<SourceLine> source = read_source_line(line);
    if (!source) continue;
    // The first line with a label wins; later lines with that label are ignored even if the first
    // one leads to no card.
    if (std::find(seen.begin(), seen.end(), source->label) != seen.end()) continue;
    seen.push_back(source->label);
    std::optional<EvidenceCard> card;
    if (const std::optional<ModelSourceEntry> entry = parse_model_source_entries(line)) {
      const EvidenceCard* best = nullptr;
      int best_score = 0;
      bool ambiguous = false;
      for (const EvidenceCard& candidate : sources) {
        const int score = source_entry_matches(*entry, candidate);
        // A strictly better score clears an earlier tie: 80, 80 from different sources is
        // ambiguous, but a following 90 makes the match clear again.
        if (!best || score > best_score) {
          best = &candidate;
          best_score = score;
          ambiguous = false;
        } else if (score == best_score && !same_source(*best, candidate)) {
          ambiguous = true;
        }
      }
      // A tie is not settled by list order; it leaves the choice to the label lookup below.
      if (best && best_score > 0 && !ambiguous) card = *best;
    }
    if (!card) {
      for (const EvidenceCard& candidate : sources) {
        if (!is_summary_or_aggregate(candidate) && normalize_source_label(candidate.id) == source->label) {
          card = candidate;
          break;
        }
      }
    }
    if (!card) card = card_from_model_source_line(line);
    // Scoring does not filter summary cards, so a line that resolves to one is dropped here.
    if (!card || is_summary_or_aggregate(*card)) continue;
    const std::optional<std::string> own = normalize_source_label(card->id);
    // A matched card keeps its own label when it has deduplication keys: a line marked S3 that
    // matches card S7 comes out as S7.
    const std::string label = !source_dedup_keys(*card).empty() && own ? *own : source->label;
    card->id = label;
    if (trim(card->claim).empty()) card->claim = source->text;
    // Two lines that resolve to the same card label give one entry.
    if (std::find(taken.begin(), taken.end(), label) != taken.end()) continue;
    taken.push_back(label);
    register_source_entry(result, std::move(*card));
  }
  // Order follows label numbers instead of the order the model listed them in; equal numbers keep
  // their order.
  std::stable_sort(result.entries.begin(), result.entries.end(),
                   [](const EvidenceCard& a, const EvidenceCard& b) { return label_number(a) < label_number(b); });
  return std::move(result.entries);
}

std::vector<EvidenceCard> select_cited_sources(std::string_view answer, const std::vector<EvidenceCard>& sources) {
  std::vector<EvidenceCard> collected = collect_cited_sources(answer, sources);
  if (!collected.empty()) return collected;
  // Reached only when the source section gave nothing. The result follows the order of first
  // citation and is not sorted by number.
  const std::vector<std::string> cited = find_citation_markers(answer);
  std::vector<EvidenceCard> selected;
  std::vector<std::string> done;
  for (const std::string& label : cited) {
    if (std::find(done.begin(), done.end(), label) != done.end()) continue;
    // Marked before the search, so a label without a card is looked up once only.
    done.push_back(label);
    for (const EvidenceCard& card : sources) {
      if (is_summary_or_aggregate(card) || normalize_source_label(card.id) != label) continue;
      selected.push_back(card);
      break;
    }
  }
  return selected;
}

// Works out which cited labels may stay and leaves the rewriting to normalize_answer_markdown. A
// label is held back if any summary card carries it, even when an ordinary card shares it.
std::string check_citation_markers(std::string answer, const std::vector<EvidenceCard>& sources) {
  std::set<std::string, std::less<>> summary_labels;
  for (const EvidenceCard& card : sources)
    if (is_summary_or_aggregate(card))
      if (std::optional<std::string> label = normalize_source_label(card.id)) summary_labels.insert(*label);
  // Without summary cards the answer is returned untouched and does not go through the Markdown
  // normalising.
  if (summary_labels.empty()) return answer;
  std::set<std::string, std::less<>> kept;
  ProseText prose(answer);
  // Markers are searched in the masked text. Labels unknown to `sources` are kept too, since only
  // summary labels are excluded.
  for (std::string& label : find_citation_markers(prose.take()))
    if (!summary_labels.contains(label)) kept.insert(std::move(label));
  return normalize_answer_markdown(std::move(answer), kept).text;
}

}  // namespace halvet

