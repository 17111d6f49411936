/*
 * Corrects or supplements a finished answer with fixed sentences in the reader's language. One
 * pass drops lines that deny a field the search results carried and adds a correction; the other
 * adds a verification section to a decision answer that shows neither sources nor a provenance
 * statement. Each pass takes the text by value and returns it unchanged unless its conditions
 * hold. They share no state, and pattern failures are passed up through flags so that an undecided
 * test can be told from a plain miss.
 */
#include "chat/answer/answer_notices.h"

#include <array>

#include "chat/evidence/answer_patterns.h"
#include "infra/text.h"

namespace halvet {

namespace {

// Must stay in lower case, since these are searched in the lower-cased line.
constexpr std::array<std::string_view, 9> kNegativeEn{"unavailable", "not available", "not returned",
                                                      "missing",     "absent",        "not present",
                                                      "cannot",      "can't",         "unable"};
constexpr std::array<std::string_view, 8> kNegativeCn{"不可用", "未返回", "没有返回", "缺失",
                                                      "不存在", "看不到", "无法",     "未提供"};

// A line must hold both the field name and a negative phrase: "`cited_count` was not returned" is
// a denial, "cited_count: 12" is not. The test is on plain substrings, so the phrase need not
// refer to the field.
bool is_cited_count_denial(std::string_view line) {
  const std::string_view trimmed = trim(line);
  const std::string lower = ascii_lower(trimmed);
  if (!contains_text(lower, "cited_count")) return false;
  for (const std::string_view phrase : kNegativeEn)
    if (contains_text(lower, phrase)) return true;
  for (const std::string_view phrase : kNegativeCn)
    if (contains_text(trimmed, phrase)) return true;
  return false;
}

// Looks only at the range U+4E00 to U+9FFF; kana and the extension blocks do not count.
bool holds_cjk_ideograph(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_scalar(text, pos);
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  }
  return false;
}

// Whether the pattern matches somewhere; a match-limit hit counts as a match that cannot be
// decided, reported through `limit_hit`.
bool pattern_finds(const Regex& regex, std::string_view text, bool& limit_hit) {
  Result<bool> matched = regex.is_match(text);
  if (!matched) {
    // The flag is set here but never cleared, so a caller can gather several tests in one flag and
    // must start it at false.
    limit_hit = true;
    return false;
  }
  return *matched;
}

}  // namespace

// Only the first two letters decide, so `zh-CN` and `ZH` both give Chinese. The value picks the
// headings and notices for this file and the generated images heading.
NoticeLanguage notice_language(std::string_view code) {
  const std::string lower = ascii_lower(trim(code));
  if (scalar_count(lower) <= 1) return NoticeLanguage::english;
  if (lower.starts_with("zh") || lower.starts_with("cn")) return NoticeLanguage::chinese;
  if (lower.starts_with("ja")) return NoticeLanguage::japanese;
  return NoticeLanguage::english;
}

std::string correct_cited_count_claims(std::string text, const CitedCountDiagnostics& observation) {
  // Without at least one row carrying a value, a denial may be true, so the lines are left alone.
  if (!observation.cited_count_available || observation.non_null_cited_count_rows == 0) return text;
  std::string kept;
  bool removed = false;
  bool first = true;
  for (const std::string_view line : answer_lines(text)) {
    if (is_cited_count_denial(line)) {
      removed = true;
      continue;
    }
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  // Returning the original here avoids the line joining and trimming below for an answer that had
  // no denial.
  if (!removed) return text;
  // Removed lines can leave blank ones at either end. If the denial was the whole answer, nothing
  // is left and the correction stands alone without a blank line before it.
  std::string out(trim(kept));
  if (!out.empty()) out += "\n\n";
  // Judged on the full original text, so removed lines still help choose the language.
  out += holds_cjk_ideograph(text) ? kCitedCountCorrectionCn : kCitedCountCorrectionEn;
  return out;
}

std::size_t count_table_rows(std::string_view text) {
  std::size_t rows = 0;
  for (const std::string_view line : answer_lines(text)) {
    const std::string_view trimmed = trim(line);
    // Header and separator lines of a markdown table count as rows too, so a table with one data
    // row gives three.
    if (!trimmed.empty() && trimmed.front() == '|' && trimmed.back() == '|') ++rows;
  }
  return rows;
}

bool has_decision_signals(std::string_view text) {
  bool limit_hit = false;
  // The cheap exit comes first: the rows are counted only when both word patterns match. A match
  // limit reads as no signal, which means no notice is added.
  return pattern_finds(decision_recommendation_signal_regex(), text, limit_hit) &&
         pattern_finds(decision_scoring_signal_regex(), text, limit_hit) && count_table_rows(text) >= 2;
}

std::string_view verification_heading_for(std::string_view language) {
  switch (notice_language(language)) {
    case NoticeLanguage::chinese: return "验证";
    case NoticeLanguage::japanese: return "検証";
    case NoticeLanguage::english: break;
  }
  return "Verification";
}

std::string_view unsourced_decision_notice_for(std::string_view language) {
  switch (notice_language(language)) {
    case NoticeLanguage::chinese:
      return "本轮未捕获到可核验外部来源；评分、排序和推荐基于方法论产物、结构化推理或工程估算，需通过检索、实测或文件证据"
             "进一步验证。";
    case NoticeLanguage::japanese:
      return "この実行では検証可能な外部ソースを取得できませんでした。スコア、ランキング、推奨は方法論の成果物、構造化推論、"
             "または工学的な推定に基づくため、検索、実測、またはソース文書で追加検証してください。";
    case NoticeLanguage::english: break;
  }
  return "No verifiable external sources were captured in this run; scores, rankings, and recommendations are based on "
         "methodology outputs, structured reasoning, or engineering estimates and should be validated with search, "
         "tests, or source documents.";
}

std::string append_unsourced_decision_notice(std::string text, std::string_view language) {
  // Kept apart from the later flag because a limit on the heading pattern is only logged, while
  // one on the provenance pattern stops the pass.
  bool heading_limit_hit = false;
  bool found_heading = false;
  for (const std::string_view line : answer_lines(text)) {
    if (is_sources_heading_line(line, heading_limit_hit)) {
      found_heading = true;
      break;
    }
  }
  if (heading_limit_hit) warn_answer_pattern_limit("sources heading regex", "the unsourced decision notice");
  if (found_heading) return text;
  // The other patterns are plain alternations; should one still hit its limit, the text
  // stays as written rather than gain a notice on an undecided test.
  bool limit_hit = false;
  const bool states_provenance = pattern_finds(provenance_boundary_notice_regex(), text, limit_hit);
  // An undecided provenance test is treated like a positive one, since a second notice could
  // repeat what the answer already says.
  if (limit_hit || states_provenance) return text;
  if (!has_decision_signals(text)) return text;
  // Trailing whitespace is cut first so that exactly one blank line separates the answer from the
  // new heading.
  std::string out(trim_end(text));
  if (!out.empty()) out += "\n\n";
  out += "## ";
  out += verification_heading_for(language);
  out += "\n\n- ";
  out += unsourced_decision_notice_for(language);
  out += "\n";
  return out;
}

}  // namespace halvet
