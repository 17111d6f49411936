#include "chat/evidence/evidence_patterns.h"

#include <stdexcept>
#include <string>

#include "chat/chat_flow_final_response/answer_patterns.h"

namespace halvet {

namespace {

Regex compile_evidence_pattern(std::string_view label, std::string_view pattern) {
  Result<Regex> compiled = Regex::compile(pattern, RegexFlags::none, kAnswerPatternMatchLimit);
  if (!compiled) throw std::logic_error(std::string(label) + " regex must compile: " + compiled.error());
  return std::move(*compiled);
}

#define HALVET_EVIDENCE_REGEX(label, pattern)                                       \
  ([]() -> const ::halvet::Regex& {                                                 \
    static const ::halvet::Regex regex = compile_evidence_pattern(label, pattern);  \
    return regex;                                                                   \
  }())

}  // namespace

const std::array<EvidencePattern, 7>& search_metric_assertion_patterns() {
  static const std::array<EvidencePattern, 7> patterns{{
      {"search metric key assertion",
       HALVET_EVIDENCE_REGEX(
           "search metric key assertion",
           R"re((?i)\b(?:matched_total|returned_count|total_count|total_found|total_available|total_hits?)\b\s*(?:[:=]|is|was)?\s*[\d,.]+)re")},
      {"search result count assertion",
       HALVET_EVIDENCE_REGEX(
           "search result count assertion",
           R"re((?i)\b(?:matched|returned|found|hit|hits)\b(?:\s+\w+){0,3}\s+(?:count|counts|results?|records?|docs?|documents?)?\s*[:=]?\s*[\d,.]+)re")},
      {"search result count cn assertion",
       HALVET_EVIDENCE_REGEX(
           "search result count cn assertion",
           R"re((?:匹配|命中|返回|检出)(?:了|约|近|共|总共|总计|合计)?\s*[\d,.]+(?:\s*[%％])?\s*(?:条|件|项|篇|份)(?:结果|记录|文献|专利)?)re")},
      {"search aggregate assertion",
       HALVET_EVIDENCE_REGEX(
           "search aggregate assertion",
           R"re((?i)\b(?:overall|combined|cumulative|deduped)\b(?:\s+\w+){0,4}\s+\b(?:total|count|results?|hits?|records?|pool)\b(?:\s+\w+){0,3}\s*[:=]?\s*[\d,.]+)re")},
      {"search aggregate cn assertion",
       HALVET_EVIDENCE_REGEX(
           "search aggregate cn assertion",
           R"re((?:合计返回|总共返回|总计返回|合计命中|总共命中|总计命中|累计池|去重池)\s*[\d,.]+(?:\s*[%％])?\s*(?:条|件|项|篇|份)?)re")},
      {"search overlap assertion",
       HALVET_EVIDENCE_REGEX(
           "search overlap assertion",
           R"re((?i)\b(?:chapman|recall|overlap|intersection|capture-recapture)\b(?:\s+\w+){0,6}\s*[:=]?\s*[\d,.%]+)re")},
      {"search overlap cn assertion",
       HALVET_EVIDENCE_REGEX("search overlap cn assertion", R"re((?:查全率|召回率|交集|重叠)\s*[\d,.]+(?:\s*[%％])?)re")},
  }};
  return patterns;
}

const Regex& verification_heading_regex() {
  return HALVET_EVIDENCE_REGEX(
      "verification section heading",
      R"re((?i)^\s{0,3}(?:#{1,6}\s*)?(?:\*\*)?\s*(verification|验证|核验|検証)\s*(?:\*\*)?\s*[:：]?\s*$)re");
}

const Regex& search_traceability_heading_regex() {
  return HALVET_EVIDENCE_REGEX(
      "search traceability section heading",
      R"re((?i)^\s{0,3}(?:#{1,6}\s*)?(?:\*\*)?\s*(search traceability|search statistics|检索统计|检索追溯|検索統計|検索追跡)\s*(?:\*\*)?\s*[:：]?\s*$)re");
}

const Regex& model_source_list_entry_regex() {
  return HALVET_EVIDENCE_REGEX("model source list entry", R"re(^\s*(?:[-*+]|\d+\.)\s*\[([^\]\n]{1,64})\]\s*(.+?)\s*$)re");
}

const Regex& citation_marker_regex() {
  return HALVET_EVIDENCE_REGEX("citation", R"re((?i)\[(?:\s*s\d+\s*(?:,\s*s\d+\s*)*)\])re");
}

#undef HALVET_EVIDENCE_REGEX

bool evidence_pattern_matches(const EvidencePattern& pattern, std::string_view text,
                              std::optional<std::string_view>& limit_hit) {
  Result<bool> matched = pattern.regex.is_match(text);
  if (!matched) {
    if (!limit_hit) limit_hit = pattern.label;
    return false;
  }
  return *matched;
}

std::optional<Match> evidence_pattern_find(const EvidencePattern& pattern, std::string_view text,
                                           std::string_view pass) {
  Result<std::optional<Match>> found = pattern.regex.find(text);
  if (!found) {
    warn_answer_pattern_limit(pattern.label, pass);
    return std::nullopt;
  }
  return std::move(*found);
}

}  // namespace halvet
