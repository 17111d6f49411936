/*
 * Finds facts about a search call in envelopes whose fields may sit in several places. Each reader
 * tries the places in a fixed order and takes the first usable value, so the order decides which
 * of two conflicting values counts. Nested lookups hand a possibly null result straight to the
 * next json_member call, so an absent holder simply ends in null. The higher-level tests, such as
 * the one for a page sample, are built from these readers. Rows are returned as pointers into the
 * envelope, which must outlive them.
 */
#include "chat/transcript/search_records.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "infra/json_fields.h"
#include "infra/text.h"

namespace halvet {
namespace {

// Negative numbers, fractions and numbers written as strings give nothing, which lets callers move
// on to their next source.
std::optional<std::uint64_t> non_negative_value(const Json* value) {
  if (!value) return std::nullopt;
  // Unsigned values are tested first because is_number_integer accepts them too, and reading one
  // above the signed maximum as int64 would go wrong.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

// Splits the name at characters that are not letters or digits and compares whole words:
// "web_search" matches, "research" and "searches" do not. The comparison is case-sensitive, so the
// caller lowers the name first.
bool has_search_word(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && !std::isalnum(static_cast<unsigned char>(name[i]))) ++i;
    std::size_t end = i;
    while (end < name.size() && std::isalnum(static_cast<unsigned char>(name[end]))) ++end;
    if (name.substr(i, end - i) == "search") return true;
    i = end;
  }
  return false;
}

// An absent or non-string pointer counts as the whole result, as does a blank one. A pointer to
// part of the rows, such as "/rows/3", does not.
bool is_whole_rows_pointer(const Json* pointer) {
  if (!pointer || !pointer->is_string()) return true;
  const std::string_view p = trim(pointer->get_ref<const std::string&>());
  return p.empty() || p == "/rows" || p == "/docs" || p == "/results" || p == "/data/docs" || p == "/data/rows" ||
         p == "/data/results";
}

// With an empty `keys` list the elements themselves must be strings; otherwise the named members
// of each element are examined. The first matching text ends the search.
bool array_names_results(const Json* array, std::initializer_list<std::string_view> keys) {
  if (!array || !array->is_array()) return false;
  for (const Json& element : *array) {
    if (keys.size() == 0) {
      if (element.is_string() && names_results_ndjson(element.get_ref<const std::string&>())) return true;
      continue;
    }
    for (std::string_view key : keys) {
      const Json* text = json_member(&element, key);
      if (text && text->is_string() && names_results_ndjson(text->get_ref<const std::string&>())) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::uint64_t> non_negative_member(const Json& object, std::string_view key) {
  return non_negative_value(json_member(&object, key));
}

// An own member that does not qualify, such as -1 or the string "10", does not block the call
// input.
std::optional<std::uint64_t> run_paging_argument(const Json& record, std::string_view key) {
  if (auto own = non_negative_member(record, key)) return own;
  return non_negative_value(lookup_tool_input(record, key));
}

const Json* lookup_tool_input(const Json& record, std::string_view key) {
  // The first holder that yields a value decides. The later ones are not tried even if the caller
  // then finds that value unusable.
  for (std::string_view holder : {"tool_input", "raw_input", "executed_input"})
    if (const Json* hit = json_member(json_member(&record, holder), key)) return hit;
  return nullptr;
}

RecordSearchRows search_result_rows(const Json& record) {
  // A missing, mistyped or empty array yields no rows and leaves the source at none, so the next
  // place is tried.
  auto rows_of = [](const Json* array, SearchRowsSource source) {
    RecordSearchRows out;
    if (!array || !array->is_array() || array->empty()) return out;
    out.rows.reserve(array->size());
    for (const Json& row : *array) out.rows.push_back(&row);
    out.source = source;
    return out;
  };
  // Non-empty prompt-view rows win even when the raw payload holds more rows; the source records
  // which of the two was used.
  if (auto rows = rows_of(json_member(json_member(&record, "prompt_view"), "rows"), SearchRowsSource::prompt_view);
      !rows.rows.empty())
    return rows;
  const Json* raw = json_member(&record, "raw_payload");
  // The array order is the precedence. When there is no raw payload, its four entries are null and
  // the record's own arrays are reached.
  const Json* candidates[] = {json_member(raw, "results"),
                              json_member(raw, "rows"),
                              json_member(raw, "docs"),
                              json_member(json_member(raw, "data"), "docs"),
                              json_member(&record, "results"),
                              json_member(&record, "rows"),
                              json_member(&record, "docs")};
  for (const Json* candidate : candidates)
    if (auto rows = rows_of(candidate, SearchRowsSource::payload); !rows.rows.empty()) return rows;
  return {};
}

std::optional<std::uint64_t> search_matched_total(const Json& record) {
  const Json* summary = json_member(&record, "result_summary");
  // All three names are tried on the record before the summary is consulted, so the record's
  // total_count of 50 beats a matched_total of 80 in the summary.
  for (const Json* holder : {&record, summary})
    for (std::string_view key : {"matched_total", "total_available", "total_count"})
      if (auto n = non_negative_value(json_member(holder, key))) return n;
  return std::nullopt;
}

std::uint64_t search_returned_count(const Json& record) {
  if (auto n = non_negative_member(record, "returned_count")) return *n;
  if (auto n = non_negative_value(json_member(json_member(&record, "result_summary"), "returned_count"))) return *n;
  // Without any stated count the rows at hand are taken as everything returned, so such a run
  // shows no unread rows.
  return search_result_rows(record).rows.size();
}

bool is_search_result(const Json& record) {
  const Json* summary = json_member(&record, "result_summary");
  // The record's own name hides the one in the summary; the latter is read only when the former is
  // missing or blank.
  std::optional<std::string> name = nonblank_member(record, "tool_name");
  if (!name && summary) name = nonblank_member(*summary, "tool_name");
  if (name) {
    std::string lowered = ascii_lower(*name);
    // Keeps the part after the last "__", so "docs__search" becomes "search", while
    // "search__fetch" becomes "fetch" and no longer matches.
    if (const std::size_t cut = lowered.rfind("__"); cut != std::string::npos) lowered.erase(0, cut + 2);
    if (has_search_word(trim(lowered))) return true;
  }
  // A tool whose name lacks the word still counts as a search when it carries a query.
  if (nonblank_member(record, "query")) return true;
  return summary && nonblank_member(*summary, "query");
}

bool is_returned_page_sample(const Json& record, std::uint64_t returned_count) {
  if (returned_count == 0) return false;
  if (auto offset = run_paging_argument(record, "offset"); offset && *offset > 0) return true;
  // A known total settles the question and the limit is not consulted: 20 returned of 120 is a
  // page, 20 of 20 is not.
  if (auto total = search_matched_total(record)) return returned_count < *total;
  const auto limit = run_paging_argument(record, "limit");
  // Without a total, a full page suggests that more exists: 20 returned at a limit of 20 counts,
  // 19 does not. A limit of 0 says nothing and is ignored.
  return limit && *limit >= 1 && returned_count >= *limit;
}

bool has_results_artifact(const Json& record) {
  // A plan that points at part of the rows does not qualify, but the remaining places are still
  // tried.
  if (const Json* plan = json_member(&record, "exact_read_plan");
      plan && nonblank_member(*plan, "artifact_ref") && is_whole_rows_pointer(json_member(plan, "json_pointer")))
    return true;
  if (const Json* files = json_member(&record, "result_files"); files && nonblank_member(*files, "results_ndjson"))
    return true;
  if (const Json* files = json_member(json_member(&record, "result_summary"), "result_files");
      files && nonblank_member(*files, "results_ndjson"))
    return true;
  // Artifacts are objects whose label, path or key may name the file; the other two lists are
  // expected to hold plain strings.
  return array_names_results(json_member(&record, "artifacts"), {"label", "pathOrUrl", "artifactKey"}) ||
         array_names_results(json_member(&record, "path_handles"), {}) ||
         array_names_results(json_member(&record, "output_paths"), {});
}

bool names_results_ndjson(std::string_view text) {
  const std::string lowered = ascii_lower(trim(text));
  return ends_with(lowered, "results.ndjson") || contains_text(lowered, "results_ndjson");
}

void drop_seen_strings(std::vector<std::string>& list, std::set<std::string, std::less<>>& seen) {
  // The insertion tells whether the text was new, so a single pass both tests and records it.
  std::erase_if(list, [&](const std::string& text) { return !seen.insert(text).second; });
}

void retain_first_strings(std::vector<std::string>& list) {
  std::unordered_set<std::string> seen;
  std::erase_if(list, [&](const std::string& text) { return !seen.insert(text).second; });
}

std::vector<std::string> collect_sorted_unique(std::vector<std::string> texts) {
  // std::unique removes only neighbouring equals, so sorting has to come first: "b", "a", "b"
  // becomes "a", "b".
  std::ranges::sort(texts);
  const auto [first, last] = std::ranges::unique(texts);
  texts.erase(first, last);
  return texts;
}

}  // namespace halvet
