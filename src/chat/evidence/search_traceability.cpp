/*
 * Replaces search statistics written by the model with lines built from recorded metric units.
 * strip_model_traceability_section cleans the answer, answer_needs_traceability decides from the
 * units and the answer whether a section is due, traceability_in_chinese picks the language, and
 * append_search_traceability renders the section text without touching the answer. The functions
 * are independent and share only the constant text tables. The strip recognises both headings that
 * the renderer writes, so an earlier section in the answer is removed too.
 */
#include "chat/evidence/search_traceability.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "chat/evidence/answer_patterns.h"
#include "chat/evidence/evidence_patterns.h"
#include "infra/text.h"

namespace halvet {

namespace {

constexpr std::size_t kQueryChars = 80;
// The comparison is strictly greater, so an answer counts as a report by length from 900
// characters on.
constexpr std::size_t kReportChars = 899;
constexpr std::string_view kStripPass = "search traceability strip";

// Both language tables fill these fields by position, so a new field needs its text at the same
// place in each. The labels carry their own trailing space or punctuation, and query_open carries
// the opening quote whose closing partner is added when the line is built.
struct TraceabilityTexts {
  std::string_view heading, preamble, query_open, matched, returned, available, overlap_line, pool_a, pool_b, overlap,
      chapman, recall, separator;
};

constexpr TraceabilityTexts kEnglish{
    "## Search Traceability",
    "The following counts are system-generated from persisted search runs. Labels such as `[SS1]` and `[SO1]` are "
    "local trace keys within this answer.",
    "Query: \"",
    "Matched: ",
    "Returned: ",
    "Total available: ",
    "Overlap estimate: ",
    "Pool A: ",
    "Pool B: ",
    "Overlap: ",
    "Chapman: ",
    "Recall: ",
    " | "};

constexpr TraceabilityTexts kChinese{
    "## 检索统计",
    "以下统计由系统根据持久化检索结果自动生成；每行对应一次检索批次，标签如 `[SS1]` / `[SO1]` 仅为本回答内的追溯编号。",
    "检索词：\"",
    "命中总量 ",
    "返回条数 ",
    "总可用量 ",
    "重叠估计：",
    "样本池A ",
    "样本池B ",
    "交集 ",
    "Chapman估计 ",
    "召回率估计 ",
    "；"};

// Lower-casing is for the English phrases; the Chinese ones have no case and are looked up in the
// text as given.
bool is_traceability_heading_text(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return contains_text(lower, "search traceability") || contains_text(lower, "search statistics") ||
         contains_text(text, "检索统计") || contains_text(text, "检索追溯");
}

// Stops at the first matching pattern. limit_hit belongs to the caller and is passed through every
// line, so that the warning can be given once after the whole answer.
bool asserts_search_metric(std::string_view line, std::optional<std::string_view>& limit_hit) {
  for (const EvidencePattern& pattern : search_metric_assertion_patterns())
    if (evidence_pattern_matches(pattern, line, limit_hit)) return true;
  return false;
}

// A JSON number as a count: unsigned unchanged, else the fraction dropped, negative and
// not-a-number 0, above the range the largest count.
std::optional<std::uint64_t> count_of(const Json& metrics, std::string_view key) {
  const Json* value = json_member(metrics, key);
  if (!value || !value->is_number()) return std::nullopt;
  // Must come before the signed branch, because is_number_integer is true for unsigned values as
  // well, and reading a large one as int64 would lose it.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const std::int64_t signed_value = value->get<std::int64_t>();
    return signed_value < 0 ? 0 : static_cast<std::uint64_t>(signed_value);
  }
  const double real = value->get<double>();
  if (std::isnan(real) || real <= 0) return 0;
  // The bound is 2 to the power 64, the first double that no longer fits; casting it or anything
  // larger would be undefined behaviour. Below it 12.9 becomes 12.
  if (real >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(real);
}

// A null metric, which is how a non-finite estimate is recorded, counts as absent and its item is
// dropped from the line.
std::optional<double> estimate_of(const Json& metrics, std::string_view key) {
  const Json* value = json_member(metrics, key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::string fixed(double value, int digits) {
  // Large enough for any double: the biggest has 309 digits before the point, and at most 4
  // decimals are asked for here.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return buffer;
}

std::string pool_count_text(const std::optional<std::uint64_t>& count) {
  return count ? std::to_string(*count) : std::string("?");
}

}  // namespace

// Goes line by line with two states: inside a statistics section, where everything is dropped, and
// past a sources heading, where everything is kept. A section runs until the next line starting
// with '#' that is not itself a statistics heading, whatever its level, so a "### Details" below
// the removed heading survives along with its text.
std::string strip_model_traceability_section(std::string_view answer) {
  std::string kept;
  bool keep_rest = false;
  bool in_section = false;
  bool first = true;
  bool limit_hit = false;
  std::optional<std::string_view> assertion_limit_hit;
  auto keep = [&](std::string_view line) {
    // The line feed goes before each line but the first, so dropped lines leave no empty line
    // behind.
    if (!first) kept.push_back('\n');
    kept += line;
    first = false;
  };
  for (std::string_view line : text_lines(answer)) {
    if (keep_rest) {
      keep(line);
      continue;
    }
    // Checked ahead of the section state, so a sources heading also ends a statistics section.
    // Entries below it stay even if their wording resembles a count claim.
    if (is_sources_heading_line(line, limit_hit)) {
      keep(line);
      keep_rest = true;
      continue;
    }
    const std::string_view trimmed = trim(line);
    if (trimmed.empty()) {
      if (!in_section) keep(line);
      continue;
    }
    if (trimmed.front() == '#') {
      if (is_traceability_heading_text(trimmed)) {
        in_section = true;
        continue;
      }
      in_section = false;
    } else if (in_section) {
      continue;
    }
    in_section = false;
    // Other headings reach this test as well, so a heading that itself asserts a search count is
    // removed while the text below it is judged line by line.
    if (!asserts_search_metric(trimmed, assertion_limit_hit)) keep(line);
  }
  if (limit_hit) warn_answer_pattern_limit("sources heading regex", kStripPass);
  if (assertion_limit_hit) warn_answer_pattern_limit(*assertion_limit_hit, kStripPass);
  return std::string(trim(kept));
}

bool answer_needs_traceability(const std::vector<ArtifactMetricUnit>& units, std::string_view answer) {
  std::size_t summaries = 0;
  std::size_t overlaps = 0;
  for (const ArtifactMetricUnit& unit : units)
    (unit.metric_kind == ArtifactMetricKind::search_summary ? summaries : overlaps) += 1;
  // A single search run without an overlap estimate never gets a section, however the answer
  // reads.
  if (summaries < 2 && overlaps == 0) return false;
  const std::string lower = ascii_lower(answer);
  // The "## " test looks anywhere in the text and also matches deeper headings, since "### "
  // contains it.
  const bool report = scalar_count(answer) > kReportChars || contains_text(lower, "## ") ||
                      contains_text(lower, "report") || contains_text(answer, "报告");
  const bool about_searches = contains_text(lower, "search traceability") || contains_text(lower, "search statistics") ||
                              contains_text(answer, "检索统计") || contains_text(answer, "检索追溯") ||
                              contains_text(answer, "查全率") || contains_text(answer, "召回率");
  return report || about_searches;
}

// The language code can only turn Chinese on. With "en" the answer is still examined, and one that
// uses 检索 gets the Chinese section.
bool traceability_in_chinese(std::string_view reply_language, std::string_view answer) {
  const std::string code = ascii_lower(trim(reply_language));
  if (code == "cn" || starts_with(code, "zh")) return true;
  return contains_text(answer, "检索") || contains_text(answer, "查全率") || contains_text(answer, "召回率") ||
         contains_text(answer, "报告");
}

// Renders summaries first and overlaps second, each numbered from 1 in unit order. A run with 340
// matches and 20 returned reads: - [SS1] Query: "laser" | Matched: 340 | Returned: 20.
std::optional<std::string> append_search_traceability(const std::vector<ArtifactMetricUnit>& units, bool chinese) {
  if (units.empty()) return std::nullopt;
  const TraceabilityTexts& t = chinese ? kChinese : kEnglish;
  std::vector<std::string> lines{std::string(t.heading), "", std::string(t.preamble), ""};
  std::size_t run = 0;
  for (const ArtifactMetricUnit& unit : units) {
    if (unit.metric_kind != ArtifactMetricKind::search_summary) continue;
    // Without a query the tool name stands in its place, so the line still identifies the run.
    const std::string query = unit.query ? truncate_chars(*unit.query, kQueryChars) : unit.tool_name;
    std::vector<std::string> items{concat(t.query_open, query, "\"")};
    if (auto matched = count_of(unit.metrics, "matched_total")) items.push_back(concat(t.matched, *matched));
    if (auto returned = count_of(unit.metrics, "returned_count")) items.push_back(concat(t.returned, *returned));
    std::optional<std::uint64_t> available = count_of(unit.metrics, "total_available");
    if (!available) available = count_of(unit.metrics, "total_count");
    if (available) items.push_back(concat(t.available, *available));
    lines.push_back(concat("- [SS", ++run, "] ", join_texts(items, t.separator)));
  }
  std::size_t overlap = 0;
  for (const ArtifactMetricUnit& unit : units) {
    if (unit.metric_kind != ArtifactMetricKind::search_overlap) continue;
    // The three pool items are always shown, with "?" for a missing count: n_k 120 and n_s 80
    // alone give Pool A: 120 | Pool B: 80 | Overlap: ?. The estimates after them appear only when
    // present, so a recall of 0.875 prints as 0.8750.
    std::vector<std::string> items{concat(t.pool_a, pool_count_text(count_of(unit.metrics, "n_k"))),
                                   concat(t.pool_b, pool_count_text(count_of(unit.metrics, "n_s"))),
                                   concat(t.overlap, pool_count_text(count_of(unit.metrics, "n_ks")))};
    if (auto chapman = estimate_of(unit.metrics, "chapman_estimate")) items.push_back(concat(t.chapman, fixed(*chapman, 2)));
    if (auto recall = estimate_of(unit.metrics, "recall_estimate")) items.push_back(concat(t.recall, fixed(*recall, 4)));
    lines.push_back(concat("- [SO", ++overlap, "] ", t.overlap_line, join_texts(items, t.separator)));
  }
  return std::string(trim(join_texts(lines, "\n")));
}

}  // namespace halvet
