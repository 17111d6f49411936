/*
 * Recognises a document-fetch result by its shape, in three steps that each run only if the one
 * before did not settle it: the shared count reader, totals beside a non-empty results array, then
 * telltale keys in the rows.
 */
#include "tools/results/fetch_rows.h"

#include <string_view>

#include "tools/results/result_extraction.h"
#include "tools/results/summary_values.h"

namespace halvet::summary {

bool is_fetch_rows_result(const Json& result) { return is_fetch_rows_result(ResultPayload(result)); }

bool is_fetch_rows_result(const ResultPayload& view) {
  // The null stands for absent arguments, so this test rests on the result alone.
  if (read_fetch_result_counts(nullptr, view)) return true;
  const Json& result = view.result();
  const Json* results = json_member(result, "results");
  if (results == nullptr || !results->is_array() || results->empty()) return false;
  for (std::string_view key : {"total", "success_count", "failed_count"}) {
    if (count_at(result, key)) return true;
  }
  // One key in one row is enough, and rows that are no objects are skipped, so a mixed array can
  // still match.
  for (const Json& row : *results) {
    if (!row.is_object()) continue;
    for (std::string_view key : {"session_file_path", "file_path", "saved_to", "markdown", "image_urls", "image_refs",
                                 "first_image_url", "first_image_ref", "source_identity"}) {
      if (json_member(row, key) != nullptr) return true;
    }
  }
  return false;
}

}  // namespace halvet::summary
