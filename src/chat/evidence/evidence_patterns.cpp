/*
 * Compiles the fixed regular expressions that read model answers and wraps matching so that a hit
 * match limit becomes an ordinary "no match" result. A pattern is built on the first call of its
 * accessor and then stays alive until the program exits, so callers may keep the reference. The
 * wrappers pass a limit hit to note_pattern_limit, except evidence_pattern_matches, which reports
 * it to its caller. Inside a PatternPassScope those hits gather in per-thread state and are
 * written when the outermost scope ends; without a scope they are written at once.
 */
#include "chat/evidence/evidence_patterns.h"

#include <stdexcept>
#include <string>

#include "chat/evidence/answer_patterns.h"
#include "infra/logger.h"

namespace halvet {

namespace {

// The patterns are literals in the source, so a failed compile is a programming mistake and
// throws. With dollar_endonly, "$" does not match before a final line feed, which matters to the
// table separator, whose "$" has no blanks allowed before it.
Regex compile_evidence_pattern(std::string_view label, std::string_view pattern) {
  Result<Regex> compiled = Regex::compile(pattern, RegexFlags::dollar_endonly, kAnswerPatternMatchLimit);
  if (!compiled) throw std::logic_error(std::string(label) + " regex must compile: " + compiled.error());
  return std::move(*compiled);
}

// Each use expands to its own lambda and so gets its own pair of statics, initialised once even
// when threads race to the first call. The regex must be declared before the entry, because the
// entry holds only a reference to it. The label must be a literal, since the entry keeps just a
// view of it.
#define HALVET_EVIDENCE_PATTERN(label, pattern)                                          \
  ([]() -> const ::halvet::EvidencePattern& {                                            \
    static const ::halvet::Regex regex = compile_evidence_pattern(label, pattern);       \
    static const ::halvet::EvidencePattern entry{label, regex};                          \
    return entry;                                                                        \
  }())

// The heading form shared by the four section headings: up to three blanks of indentation,
// an optional "#" mark, optional bold, the words, an optional colon, nothing else.
#define HALVET_SECTION_HEADING(words) \
  R"re((?i)^\s{0,3}(?:#{1,6}\s*)?(?:\*\*)?\s*()re" words R"re()\s*(?:\*\*)?\s*[:：]?\s*$)re"

// The pass name and the labels belong to the outermost scope; depth counts the scopes alive on
// this thread, and 0 means there is none.
struct PassState {
  int depth = 0;
  std::string pass;
  std::vector<std::string> labels;
};

thread_local PassState pass_state;

}  // namespace

// The brackets may hold s-numbers only: "[S1, s2]" matches, "[S1,]" and "[S1 and S2]" do not.
const EvidencePattern& citation_pattern() {
  return HALVET_EVIDENCE_PATTERN("citation", R"re((?i)\[(?:\s*s\d+\s*(?:,\s*s\d+\s*)*)\])re");
}
const EvidencePattern& source_like_marker_pattern() {
  return HALVET_EVIDENCE_PATTERN("source-like marker", R"re(\[([^\]\n]{1,64})\])re");
}
// After a bullet or number the label may follow directly. Without one, the lookahead refuses a "("
// after the bracket, so a line opening with a Markdown link is not taken for a source. Group 1 is
// the label, group 2 the rest.
const EvidencePattern& model_source_list_entry_pattern() {
  return HALVET_EVIDENCE_PATTERN("model source list entry", R"re(^\s*(?:(?:[-*+]|\d+\.)\s*|(?=\[[^\]\n]{1,64}\](?!\()))\[([^\]\n]{1,64})\]\s*(.+?)\s*$)re");
}
const EvidencePattern& http_url_pattern() { return HALVET_EVIDENCE_PATTERN("http url", R"re(https?://[^\s)]+)re"); }
// Case-sensitive. "CN114514810A" splits into two capitals, nine digits and the suffix "A";
// "US1234" has too few digits to match.
const EvidencePattern& fallback_patent_token_pattern() {
  return HALVET_EVIDENCE_PATTERN("fallback patent token", R"re(\b([A-Z]{2}\d{5,}[A-Z0-9]{0,4})\b)re");
}
const EvidencePattern& patent_id_query_pattern() {
  return HALVET_EVIDENCE_PATTERN("halvet patent id query", R"re((?i)(?:[?&#]|^)patentid=([^&#\s]+))re");
}
// Tests a single cell, not a row, and allows no blanks, so " --- " matches only once trimmed.
const EvidencePattern& table_separator_pattern() {
  return HALVET_EVIDENCE_PATTERN("table separator", R"re(^:?-{3,}:?$)re");
}
const EvidencePattern& ordered_list_item_pattern() {
  return HALVET_EVIDENCE_PATTERN("ordered list item", R"re(^\s*\d{1,9}[.)]\s+)re");
}
// "## Sources:" matches while "Sources of error" does not, since the shared form lets only blanks,
// bold marks and a colon follow the words.
const EvidencePattern& sources_section_heading_pattern() {
  return HALVET_EVIDENCE_PATTERN("sources section heading",
                                 HALVET_SECTION_HEADING("sources?|references?|来源|引用|参考|参照元"));
}
const EvidencePattern& data_source_section_heading_pattern() {
  return HALVET_EVIDENCE_PATTERN(
      "data source section heading",
      HALVET_SECTION_HEADING("data sources?|data provenance|数据来源|数据源|資料ソース|データソース"));
}
const EvidencePattern& verification_section_heading_pattern() {
  return HALVET_EVIDENCE_PATTERN("verification section heading", HALVET_SECTION_HEADING("verification|验证|核验|検証"));
}
const EvidencePattern& search_traceability_section_heading_pattern() {
  return HALVET_EVIDENCE_PATTERN(
      "search traceability section heading",
      HALVET_SECTION_HEADING("search traceability|search statistics|检索统计|检索追溯|検索統計|検索追跡"));
}

const std::array<EvidencePattern, 7>& search_metric_assertion_patterns() {
  // Copying an entry into the array copies the label view and binds to the same static regex, so
  // nothing is compiled twice.
  static const std::array<EvidencePattern, 7> patterns{{
      HALVET_EVIDENCE_PATTERN(
          "search metric key assertion",
          R"re((?i)\b(?:matched_total|returned_count|total_count|total_found|total_available|total_hits?)\b\s*(?:[:=]|is|was)?\s*[\d,.]+)re"),
      HALVET_EVIDENCE_PATTERN(
          "search result count assertion",
          R"re((?i)\b(?:matched|returned|found|hit|hits)\b(?:\s+\w+){0,3}\s+(?:count|counts|results?|records?|docs?|documents?)?\s*[:=]?\s*[\d,.]+)re"),
      HALVET_EVIDENCE_PATTERN(
          "search result count cn assertion",
          R"re((?:匹配|命中|返回|检出)(?:了|约|近|共|总共|总计|合计)?\s*[\d,.]+(?:\s*[%％])?\s*(?:条|件|项|篇|份)(?:结果|记录|文献|专利)?)re"),
      HALVET_EVIDENCE_PATTERN(
          "search aggregate assertion",
          R"re((?i)\b(?:overall|combined|cumulative|deduped)\b(?:\s+\w+){0,4}\s+\b(?:total|count|results?|hits?|records?|pool)\b(?:\s+\w+){0,3}\s*[:=]?\s*[\d,.]+)re"),
      HALVET_EVIDENCE_PATTERN(
          "search aggregate cn assertion",
          R"re((?:合计返回|总共返回|总计返回|合计命中|总共命中|总计命中|累计池|去重池)\s*[\d,.]+(?:\s*[%％])?\s*(?:条|件|项|篇|份)?)re"),
      HALVET_EVIDENCE_PATTERN(
          "search overlap assertion",
          R"re((?i)\b(?:chapman|recall|overlap|intersection|capture-recapture)\b(?:\s+\w+){0,6}\s*[:=]?\s*[\d,.%]+)re"),
      HALVET_EVIDENCE_PATTERN("search overlap cn assertion", R"re((?:查全率|召回率|交集|重叠)\s*[\d,.]+(?:\s*[%％])?)re"),
  }};
  return patterns;
}

#undef HALVET_SECTION_HEADING
#undef HALVET_EVIDENCE_PATTERN

// These hand out the bare regex, so the caller receives the limit error itself and has to handle
// it, as line_matches in model_sources.cpp does.
const Regex& verification_heading_regex() { return verification_section_heading_pattern().regex; }
const Regex& search_traceability_heading_regex() { return search_traceability_section_heading_pattern().regex; }
const Regex& model_source_list_entry_regex() { return model_source_list_entry_pattern().regex; }
const Regex& citation_marker_regex() { return citation_pattern().regex; }

PatternPassScope::PatternPassScope(std::string_view pass) {
  // Only the scope that finds depth 0 sets the name and empties the list. A nested scope's own
  // name is dropped, and its hits are reported under the outer pass.
  outer_ = pass_state.depth++ == 0;
  if (outer_) {
    pass_state.pass = std::string(pass);
    pass_state.labels.clear();
  }
}

PatternPassScope::~PatternPassScope() {
  // Inner scopes only lower the depth. A scope must end on the thread it began on, because the
  // state is thread-local.
  --pass_state.depth;
  if (!outer_) return;
  for (const std::string& label : pass_state.labels) warn_answer_pattern_limit(label, pass_state.pass);
  pass_state.labels.clear();
}

void note_pattern_limit(std::string_view label, std::string_view pass) {
  if (pass_state.depth == 0) {
    warn_answer_pattern_limit(label, pass);
    return;
  }
  // Inside a scope the `pass` argument goes unused. A pattern that hits its limit on a hundred
  // lines is still listed once.
  for (const std::string& seen : pass_state.labels)
    if (seen == label) return;
  pass_state.labels.emplace_back(label);
}

bool evidence_pattern_matches(const EvidencePattern& pattern, std::string_view text,
                              std::optional<std::string_view>& limit_hit) {
  Result<bool> matched = pattern.regex.is_match(text);
  if (!matched) {
    // The first label is kept, so an optional reused over many lines names the earliest pattern
    // that hit its limit.
    if (!limit_hit) limit_hit = pattern.label;
    return false;
  }
  return *matched;
}

bool pattern_matches(const EvidencePattern& pattern, std::string_view text, std::string_view pass) {
  Result<bool> matched = pattern.regex.is_match(text);
  if (!matched) {
    note_pattern_limit(pattern.label, pass);
    return false;
  }
  return *matched;
}

std::optional<Match> evidence_pattern_find(const EvidencePattern& pattern, std::string_view text,
                                           std::string_view pass) {
  // The result has two layers: an error is a limit hit, an empty optional is a plain miss. Both
  // reach the caller as nullopt.
  Result<std::optional<Match>> found = pattern.regex.find(text);
  if (!found) {
    note_pattern_limit(pattern.label, pass);
    return std::nullopt;
  }
  return std::move(*found);
}

std::optional<std::vector<Match>> pattern_find_all(const EvidencePattern& pattern, std::string_view text,
                                                   std::string_view pass) {
  Result<std::vector<Match>> found = pattern.regex.find_all(text);
  // Here the two outcomes stay apart: nullopt means the limit was hit, an empty vector means
  // nothing matched.
  if (!found) {
    note_pattern_limit(pattern.label, pass);
    return std::nullopt;
  }
  return std::move(*found);
}

std::string pattern_replace_all(const EvidencePattern& pattern, std::string text, std::string_view replacement,
                                std::string_view pass) {
  Result<std::string> replaced = pattern.regex.replace_all(text, replacement);
  if (!replaced) {
    note_pattern_limit(pattern.label, pass);
    return text;
  }
  return std::move(*replaced);
}

}  // namespace halvet
