/*
 * Recognises search results among tool results and folds what they say about `cited_count` into
 * the turn's running diagnostics. Availability is only ever switched on here, so a later result
 * without the field does not undo it, while row counts are added up. The payload's own
 * `citation_diagnostics` object is consulted before its rows are scanned.
 */
#include "chat/turn/citation_diagnostics.h"

#include "infra/text.h"
#include "tools/results/result_extraction.h"
#include "tools/results/search_rows.h"
#include "tools/results/summary_values.h"

namespace halvet {

namespace {

const Json* results_array(const Json& payload) {
  const Json* results = json_member(payload, "results");
  return results && results->is_array() ? results : nullptr;
}

// One sign is enough: a query, a search-shaped payload, "search" anywhere in the tool name (so
// "Web_Search" passes), a count, or a non-empty `results`.
bool is_cited_count_search_result(std::string_view tool_name, const Json& payload) {
  if (extract_search_query(nullptr, payload) || is_search_result_payload(payload)) return true;
  if (contains_text(ascii_lower(trim(tool_name)), "search")) return true;
  if (summary::count_at(payload, "returned_count") || summary::count_at(payload, "matched_total")) return true;
  const Json* results = results_array(payload);
  return results && !results->empty();
}

bool lists_cited_count_field(const Json& payload) {
  const Json* fields = json_member(payload, "available_fields");
  if (!fields || !fields->is_array()) return false;
  for (const Json& field : *fields)
    if (field.is_string() && ascii_iequals(field.get_ref<const std::string&>(), "cited_count")) return true;
  return false;
}

// The key's presence is enough, even with a null value, unlike in rows_with_cited_count.
bool a_row_holds_cited_count(const Json& payload) {
  if (const Json* results = results_array(payload))
    for (const Json& row : *results)
      if (row.is_object() && row.contains("cited_count")) return true;
  return false;
}

// Rows with the values 12, 0, null and "  " count as 2: zero is a value, null and blank strings
// are not.
std::uint64_t rows_with_cited_count(const Json& payload) {
  std::uint64_t count = 0;
  if (const Json* results = results_array(payload)) {
    for (const Json& row : *results) {
      const Json* value = row.is_object() ? json_member(row, "cited_count") : nullptr;
      if (!value || value->is_null()) continue;
      if (value->is_string() && trim(value->get_ref<const std::string&>()).empty()) continue;
      ++count;
    }
  }
  return count;
}

}  // namespace

void build_citation_diagnostics(CitedCountDiagnostics& diagnostics, std::string_view tool_name, const Json& payload) {
  if (!is_cited_count_search_result(tool_name, payload)) return;
  const Json* hints = json_member(payload, "citation_diagnostics");
  if (hints && !hints->is_object()) hints = nullptr;
  const Json* hint = hints ? json_member(*hints, "available_has_cited_count") : nullptr;
  if (hint && !hint->is_boolean()) hint = nullptr;
  // A hint of false rules out the `available_fields` list but not the rows: a row that holds the
  // key still sets availability.
  if (hint && hint->get<bool>()) {
    diagnostics.cited_count_available = true;
  } else if (!hint && lists_cited_count_field(payload)) {
    diagnostics.cited_count_available = true;
  } else if (a_row_holds_cited_count(payload)) {
    diagnostics.cited_count_available = true;
  }
  // A count stated in the hints replaces the scan, so the same rows are not added twice.
  const std::optional<std::uint64_t> stated = hints ? summary::count_at(*hints, "non_null_cited_count_rows")
                                                    : std::nullopt;
  diagnostics.add_rows(stated ? *stated : rows_with_cited_count(payload));
}

}  // namespace halvet
