#pragma once
// One sample per search run of the current request: how the rows the model holds relate
// to what the run returned and matched, the run's values of the filters that differ
// between runs, and the profile of its returned rows.
#include <map>
#include <string>
#include <vector>

#include "chat/transcript/row_dimensions.h"
#include "infra/json.h"

namespace halvet {

struct SearchRunRowsAnalysis {
  std::map<std::string, std::vector<std::string>> partition;
  std::map<std::string, DimensionDistribution> dimensions;
  bool rows_contradict_filters = false;
};

SearchRunRowsAnalysis analyze_search_run_rows(const Json& record, const std::vector<const Json*>& rows,
                                              const std::vector<std::string>& misaligned);

// The samples as JSON objects, one per record in order, run_index counted from 1.
Json build_search_run_samples(const std::vector<const Json*>& records, const std::vector<std::string>& misaligned);

}  // namespace halvet
