/*
 * Reduces a list of text lines to distinct bodies ordered by class, highest class first and,
 * within a class, last given first. Each line is stripped of its list dashes and lower-cased for
 * envelope_line_class, whose prefix and substring tests are written in lower case. Class 0 drops
 * the line; the others serve as sort keys. The output keeps the original letter case.
 */
#include "chat/transcript/tool_envelope_lines.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_set>

#include "infra/text.h"

namespace halvet {
namespace {

// Trimmed, every leading "- " removed, trimmed again.
std::string_view envelope_line_body(std::string_view line) {
  line = trim(line);
  while (line.starts_with("- ")) line.remove_prefix(2);
  return trim(line);
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return text.starts_with(p); });
}

bool line_contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::ranges::any_of(parts, [&](std::string_view p) { return contains_text(text, p); });
}

// A double quote directly followed by one of the prefixes.
bool quoted_prefix(std::string_view key, std::initializer_list<std::string_view> prefixes) {
  for (std::size_t q = key.find('"'); q != std::string_view::npos; q = key.find('"', q + 1)) {
    if (starts_with_any(key.substr(q + 1), prefixes)) return true;
  }
  return false;
}

// The space test keeps longer words out: "skills list" and "skills list all" match, "skills
// listing" does not.
bool is_word_or_prefix(std::string_view key, std::string_view word) {
  return key == word || (key.starts_with(word) && key.size() > word.size() && key[word.size()] == ' ');
}

// Class 1 to 4, or 0 for a line that is left out.
int envelope_line_class(std::string_view key) {
  if (starts_with_any(key, {"user ", "ask user"})) return 0;
  if (contains_text(key, "/users/")) return 0;
  if (starts_with_any(key, {"tool_result_read", "result_reuse "})) return 0;
  if (contains_text(key, "query=\"") && line_contains_any(key, {"matched=", "matched_total=", "returned_count="})) return 3;
  if (contains_text(key, "lumetra_fetch") || key.starts_with("web_fetch")) return 2;
  if (scalar_count(key) < 6) return 1;
  if (key.starts_with("fetch ")) return 2;
  const bool files = key.starts_with("files ");
  // Has to run before the class 4 test below, whose "@upload:" prefix also covers
  // "@upload:package".
  if (files && quoted_prefix(key, {"@skill", "@upload:package"})) return 0;
  if (starts_with_any(key, {"files cat ", "files head ", "files tail ", "files grep ", "files find "})) return 0;
  if (files && (quoted_prefix(key, {"@session", "@tool:", "@folder:", "@upload:"}) ||
                line_contains_any(key, {" bytes=", " entries=", " -> "})))
    return 4;
  if (files) return 1;
  if (is_word_or_prefix(key, "skills list") || is_word_or_prefix(key, "skills preview_install")) return 0;
  if (starts_with_any(key, {"skills load ", "skills install ", "skills enable "})) return 4;
  if (key.starts_with("python run ") && line_contains_any(key, {"outputs=", "status=failed"})) return 4;
  return 1;
}

struct KeptEnvelopeLine {
  std::size_t position;
  int line_class;
  std::string body;
};

}  // namespace

std::vector<std::string> select_tool_envelope_lines(const std::vector<std::string>& lines) {
  std::vector<KeptEnvelopeLine> kept;
  // The views point into `lines`, which outlives the set, not into `kept`, whose strings may move
  // as it grows.
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = lines.size(), position = 0; i-- > 0; ++position) {
    const std::string_view body = envelope_line_body(lines[i]);
    // The second strip matters when spaces separate dashes: "-  - x" gives the body "- x" but the
    // key "x", so the class is judged without the dash.
    const std::string key = ascii_lower(envelope_line_body(body));
    if (key.empty()) continue;
    const int line_class = envelope_line_class(key);
    if (line_class == 0) continue;
    // Compares bodies with their case, so "Fetch a" and "fetch a" both stay. As the walk starts at
    // the end, the last of several equal lines is kept.
    if (!seen.insert(body).second) continue;
    kept.push_back({position, line_class, std::string(body)});
  }
  // Positions grow as the walk goes back in time, so a stable sort by class alone keeps
  // the newest first within a class.
  std::ranges::stable_sort(kept, [](const KeptEnvelopeLine& a, const KeptEnvelopeLine& b) {
    return a.line_class > b.line_class;
  });
  // Given "fetch a", "skills load x", "fetch b", the classes are 2, 4, 2 and the result is "skills
  // load x", "fetch b", "fetch a".
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (KeptEnvelopeLine& line : kept) out.push_back(std::move(line.body));
  return out;
}

}  // namespace halvet
