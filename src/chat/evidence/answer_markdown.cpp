/*
 * Rewrites citation markers line by line against a set of known labels, on text from which
 * ProseText has taken the code and to which it is restored at the end. Lines go straight to the
 * output until a sources heading opens a section; from there they wait in a pending buffer, which
 * reaches the output just when a line after the heading is still a source entry. Marker edits are
 * gathered per line and applied together, and the line is then kept, trimmed or dropped by what
 * the edit left.
 */
#include "chat/evidence/answer_markdown.h"

#include <algorithm>

#include "infra/answer_prose.h"
#include "chat/evidence/evidence_patterns.h"
#include "chat/evidence/model_sources.h"
#include "infra/text.h"

namespace halvet {

namespace {

constexpr std::string_view kMarkdownPass = "answer markdown";

bool is_markdown_digit(char c) { return c >= '0' && c <= '9'; }

bool is_blank_line(std::string_view text) { return trim(text).empty(); }

// "-", "*", "+", or one of them and a blank followed by white space only; digits and "."
// ending the line, or digits, "." and a blank followed by white space only.
bool is_empty_list_item(std::string_view line) {
  const std::string_view t = trim_start(line);
  if (t == "-" || t == "*" || t == "+") return true;
  if (t.size() >= 2 && (t[0] == '-' || t[0] == '*' || t[0] == '+') && t[1] == ' ') return is_blank_line(t.substr(2));
  std::size_t digits = 0;
  while (digits < t.size() && is_markdown_digit(t[digits])) ++digits;
  if (digits == 0 || digits >= t.size() || t[digits] != '.') return false;
  if (digits + 1 == t.size()) return true;
  return t[digits + 1] == ' ' && is_blank_line(t.substr(digits + 2));
}

bool opens_non_sources_heading(std::string_view line) {
  return starts_with(trim_start(line), "#") && !pattern_matches(sources_section_heading_pattern(), line, kMarkdownPass);
}

// The line with its markers rewritten to their known labels and what a removal leaves
// tidied; the line as written when no marker changes or the limit was hit.
std::string rewrite_markers(std::string_view line, const std::set<std::string, std::less<>>& known) {
  const std::optional<std::vector<Match>> markers = pattern_find_all(citation_pattern(), line, kMarkdownPass);
  if (!markers) return std::string(line);
  std::vector<MarkerEdit> edits;
  for (const Match& marker : *markers) {
    const std::vector<std::string> labels = marker_labels(marker.text());
    if (labels.empty()) continue;
    std::vector<std::string> kept;
    for (const std::string& label : labels)
      if (known.contains(label)) kept.push_back(label);
    // With S1, S2 and S3 in a marker and S2 unknown this gives "[S1,S3]"; with none known it is
    // empty and the whole marker goes.
    std::string replacement = kept.empty() ? std::string() : "[" + join_texts(kept, ",") + "]";
    if (replacement != marker.text()) edits.push_back({marker.start(), marker.end(), std::move(replacement)});
  }
  if (edits.empty()) return std::string(line);
  return apply_marker_edits(line, edits);
}

}  // namespace

bool is_list_item_line(std::string_view line) {
  const std::string_view t = trim_start(line);
  if (t.size() >= 2 && (t[0] == '-' || t[0] == '*' || t[0] == '+') && t[1] == ' ') return true;
  std::size_t digits = 0;
  while (digits < t.size() && is_markdown_digit(t[digits])) ++digits;
  return digits > 0 && digits + 1 < t.size() && t[digits] == '.' && t[digits + 1] == ' ';
}

bool is_source_entry_line(std::string_view line) {
  if (is_list_item_line(line)) return true;
  const std::string_view t = trim_start(line);
  if (!starts_with(t, "[")) return false;
  // "[S1] Title" passes with the bracket closing at 3; "[] Title", "[S1]" alone and "[S1](url)" do
  // not.
  const std::size_t close = t.find(']');
  return close != std::string_view::npos && close > 1 && close + 1 < t.size() && t[close + 1] != '(' &&
         !trim(t.substr(close + 1)).empty();
}

NormalizedAnswer normalize_answer_markdown(std::string text, const std::set<std::string, std::less<>>& known) {
  PatternPassScope scope(kMarkdownPass);
  ProseText prose(text);
  const std::string masked = prose.take();
  NormalizedAnswer result;
  std::vector<std::string> output;
  std::vector<std::string> pending;
  bool in_section = false;

  auto close_section = [&] {
    // The heading at the front is no entry, so the search starts after it; the empty check keeps
    // the iterator from stepping past the end.
    const bool survives = std::any_of(pending.begin() + (pending.empty() ? 0 : 1), pending.end(),
                                      [](const std::string& line) { return is_source_entry_line(line); });
    if (survives)
      for (std::string& line : pending) output.push_back(std::move(line));
    pending.clear();
    in_section = false;
  };
  auto keep = [&](std::string line) { (in_section ? pending : output).push_back(std::move(line)); };

  for (const std::string_view line : text_lines(masked)) {
    // Closing comes before the line is kept, so the new heading lands in the output and not in the
    // section it ends.
    if (in_section && opens_non_sources_heading(line)) close_section();
    if (pattern_matches(sources_section_heading_pattern(), line, kMarkdownPass)) {
      if (in_section) close_section();
      pending.emplace_back(line);
      in_section = true;
      continue;
    }
    if (is_blank_line(line)) {
      keep(std::string());
      continue;
    }
    const std::vector<std::string> labels = find_citation_markers(line);
    if (labels.empty()) {
      keep(std::string(line));
      continue;
    }
    const auto unknown = static_cast<std::uint64_t>(
        std::count_if(labels.begin(), labels.end(), [&](const std::string& label) { return !known.contains(label); }));
    // Verification turns a positive count into an invalid-marker issue, so labels dropped from a
    // source list do not raise it.
    if (!in_section) result.unknown_labels += unknown;

    std::string tidied = rewrite_markers(line, known);
    if (tidied == line) {
      keep(std::move(tidied));
      continue;
    }
    tidied = std::string(trim_end(tidied));
    if (is_blank_line(tidied)) continue;
    // An entry whose labels are all unknown goes with its text, so it cannot keep the section
    // alive. The test reads the line as written: "[S9] Title" without its marker would no longer
    // look like an entry.
    if (in_section && unknown == labels.size() && is_source_entry_line(line)) continue;
    if (is_empty_list_item(tidied)) continue;
    keep(std::move(tidied));
  }
  if (in_section) close_section();

  // One replacement can leave three line feeds or more from a longer run, hence the loop. It runs
  // before the restore so that blank lines inside code survive.
  std::string joined = join_texts(output, "\n");
  while (contains_text(joined, "\n\n\n")) joined = replace_all_text(std::move(joined), "\n\n\n", "\n\n");
  result.text = prose.restore(joined);
  return result;
}

}  // namespace halvet
