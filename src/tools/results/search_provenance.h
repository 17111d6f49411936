#pragma once
// The summary the model reads in place of a tool call's raw payload: the result's own
// summary with normalised counts, a per-tool section, reading guidance for search data
// stored as files, the query, lineage references and the provenance of generated outputs.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/result_payload.h"

namespace halvet::summary {

inline constexpr std::string_view kGuidancePythonHandoff =
    "For charts, tables, distributions, and statistics, pass the returned structured file handle or "
    "exact_read_plan as a read path argument to python.run.";
inline constexpr std::string_view kGuidanceAvoid = "Do not copy prompt search rows into hand-written hardcoded arrays.";
inline constexpr std::string_view kGuidanceMatchedTotalScope =
    "`matched_total` is the current query/filter matched count; do not label it as an unrestricted portfolio "
    "total unless the query itself defines that scope.";
inline constexpr std::string_view kGuidanceReturnedRowsScope =
    "Charts computed from results.ndjson use returned/topk sample rows unless search_trace.json or a later "
    "exact read proves full-corpus coverage.";
inline constexpr std::string_view kGuidanceSampleScope =
    "If computation uses only returned rows instead of a documented full corpus, label the scope as topk/sample.";

// Writes the normalised count keys of `payload` into `summary`, replacing existing values;
// keys without a count are left alone.
void write_normalised_counts(Json& summary, const Json& payload);

// The summary for a finished call; none when it would have no key. Null `arguments`: none
// given. Never fails.
std::optional<Json> build_search_provenance_guidance(std::string_view tool_name, const Json* arguments,
                                                     const Json& result);
std::optional<Json> build_search_provenance_guidance(std::string_view tool_name, const Json* arguments,
                                                     const ResultPayload& view);

}  // namespace halvet::summary
