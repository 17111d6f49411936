/*
 * Ranks output references so that the lowest rank comes first. The kind is judged on lower-cased
 * text and the prefix on the exact case, then length and bytes break ties. The same order exists
 * as a sort key and as a direct comparison, so a change to one has to be made in the other or
 * sorted lists and pairwise choices will disagree.
 */
#include "tools/results/reference_priority.h"

#include <string>

#include "infra/text.h"

namespace halvet {

namespace {

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> suffixes) {
  for (auto s : suffixes) {
    if (text.ends_with(s)) return true;
  }
  return false;
}

// The last segment after trailing "/" are dropped, segments split at "/" and ":".
std::string_view last_segment(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const std::size_t cut = text.find_last_of("/:");
  return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

}  // namespace

std::uint8_t classify_result_path_kind(std::string_view text) {
  const std::string t = ascii_lower(trim(text));
  if (t.empty()) return 7;
  if (contains_text(t, "results_ndjson") || contains_text(t, "rows_ndjson") || contains_text(t, "structured_rows") ||
      ends_with_any(t, {".ndjson", ".jsonl"})) {
    return 0;
  }
  if (contains_text(t, "session_file_path") ||
      ends_with_any(t, {":file_path", ".md", ".markdown", ".txt", ".html", ".htm", ".csv", ".tsv"})) {
    return 1;
  }
  // Must come before the ".json" test: "out/search_trace.json" gives 3, while a bare
  // "search_trace.json" has no "/" before the name and falls through to 4.
  if (contains_text(t, "search_trace_json") || t.ends_with("/search_trace.json")) return 3;
  if (contains_text(t, "bundle_dir") || is_directory_like_ref(t)) return 5;
  if (t.ends_with(".json")) return 4;
  return 2;
}

// "@tool:x:image_ref" has no dot in its last segment but names an image, so it is excluded here
// and ends with kind 2.
bool is_directory_like_ref(std::string_view lowered) {
  const std::string_view last = last_segment(lowered);
  return !last.empty() && !contains_text(last, ".") && !contains_text(last, "file_path") &&
         !contains_text(last, "image_ref");
}

ResultPathSortKey result_path_sort_key(std::string_view text) {
  return {classify_result_path_kind(text), classify_ref_prefix(text), text.size(), text};
}

std::uint8_t classify_ref_prefix(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.starts_with("@session/")) return 0;
  if (t.starts_with("@upload:") || t.starts_with("@persistent:")) return 1;
  if (t.starts_with("@tool:")) return 2;
  if (contains_text(t, "/")) return 3;
  return 4;
}

std::strong_ordering compare_reference_priority(std::string_view a, std::string_view b) {
  if (auto c = classify_result_path_kind(a) <=> classify_result_path_kind(b); c != 0) return c;
  if (auto c = classify_ref_prefix(a) <=> classify_ref_prefix(b); c != 0) return c;
  // Lengths count outer blanks, so " a.md" (5) follows "a.md" (4) although both have the same kind
  // and prefix class.
  if (auto c = a.size() <=> b.size(); c != 0) return c;
  const int bytes = a.compare(b);  // char_traits<char> compares as unsigned char
  return bytes < 0 ? std::strong_ordering::less
                   : (bytes > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace halvet
