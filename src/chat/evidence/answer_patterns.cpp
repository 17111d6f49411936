#include "chat/evidence/answer_patterns.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "chat/evidence/evidence_patterns.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {

namespace {

// A constant pattern that fails to compile is a programming error: it stops the program
// with the pattern's name.
Regex compile_answer_pattern(std::string_view name, std::string_view pattern) {
  Result<Regex> compiled = Regex::compile(pattern, RegexFlags::none, kAnswerPatternMatchLimit);
  if (!compiled) throw std::logic_error(std::string(name) + ": " + compiled.error());
  return std::move(*compiled);
}

}  // namespace

const Regex& markdown_image_regex() {
  static const Regex regex = compile_answer_pattern(
      "markdown image regex", R"re(!\[(?P<alt>[^\]]*)\]\((?P<dest>(?:<[^>\n]+>|[^)\n])*)\))re");
  return regex;
}

// The evidence table's entry, so the answer passes and the final response read one heading.
const Regex& sources_heading_regex() { return sources_section_heading_pattern().regex; }

const Regex& provenance_boundary_notice_regex() {
  static const Regex regex = compile_answer_pattern(
      "provenance boundary notice regex",
      R"re((?i)(未捕获到可核验|未执行外部检索|no verifiable sources|no external search|検証可能なソース))re");
  return regex;
}

const Regex& decision_recommendation_signal_regex() {
  static const Regex regex = compile_answer_pattern(
      "decision recommendation signal regex",
      R"re((?i)(推荐|优先|最优|最佳|排名|rank(?:ing|ed)?|recommend(?:ed|ation)?|best|optimal|preferred))re");
  return regex;
}

const Regex& decision_scoring_signal_regex() {
  static const Regex regex = compile_answer_pattern(
      "decision scoring signal regex",
      R"re((?i)(评分|得分|总分|净得分|权重|加权|矩阵|score|scoring|weighted|weight|matrix|criteria))re");
  return regex;
}

std::vector<std::string_view> answer_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool is_sources_heading_line(std::string_view line, bool& limit_hit) {
  // A heading the pattern accepts holds one of its words. An ASCII line without "source"
  // or "reference" in any case cannot match, and most lines end here; a line with other
  // characters goes to the pattern, whose case folding also maps some of them to ASCII.
  bool ascii = true;
  for (const char c : line) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    const std::string lower = ascii_lower(line);
    if (!contains_text(lower, "source") && !contains_text(lower, "reference")) return false;
  }
  Result<bool> matched = sources_heading_regex().is_match(line);
  if (!matched) {
    limit_hit = true;
    return false;
  }
  return *matched;
}

void warn_answer_pattern_limit(std::string_view pattern_name, std::string_view pass) {
  write_log_line(kLogWarn, "[chat] " + std::string(pattern_name) + " hit its match limit in " + std::string(pass) +
                               "; that text is left as written");
}

}  // namespace halvet
