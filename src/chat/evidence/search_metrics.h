#pragma once
// The search metrics of one stored tool result, as the tool reported them: a
// search_summary unit (matched, returned and available counts) and a search_overlap unit
// (pool sizes, overlap, Chapman and recall estimates). Nothing is estimated here.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/artifact_units.h"

namespace halvet {

// Zero, one or two units, the summary before the overlap. Never fails.
std::vector<ArtifactMetricUnit> record_search_metrics(std::string_view tool_name, const Json& arguments,
                                                      const Json& payload, std::string_view artifact_ref,
                                                      std::string_view tool_call_id);

// "web_search" when the trimmed lower-cased name holds "web", "search" when it holds
// "search", else "generic".
std::string search_semantic_kind(std::string_view tool_name);
// The summary's trimmed `query`, else the first string of query / q / search / pattern in
// the arguments (blank: none).
std::optional<std::string> search_query_of_call(const Json& arguments, const Json* summary);
// "sha256:" over the compact, key-sorted JSON text of the arguments.
std::string input_digest_of_arguments(const Json& arguments);
// The numbers under the keys (trimmed, lower-cased) of objects down to `depth` levels and
// the first 12 elements of each array; numeric strings count; the first value wins.
void collect_numeric_leaves(const Json& value, int depth, std::map<std::string, double>& leaves);

}  // namespace halvet
