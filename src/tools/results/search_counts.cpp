/*
 * Builds the JSON record of a search extraction; an unknown matched_total is left out instead of
 * written as zero, so readers can tell the two apart.
 */
#include "tools/results/search_counts.h"

namespace halvet::summary {

Json build_search_count_record(const SearchExtraction& extraction) {
  Json out = Json::object();
  out["query"] = extraction.query.value_or("");
  if (extraction.matched_total) out["matched_total"] = *extraction.matched_total;
  out["returned_count"] = extraction.returned_count;
  Json results = Json::array();
  for (const Json& row : extraction.rows) results.push_back(row);
  out["results"] = std::move(results);
  return out;
}

}  // namespace halvet::summary
