#pragma once
// Two checks of the files tool that steer the model to the right data: reads of the
// session's internal source index are refused, and a chart script written with its data
// typed in while structured search results exist draws a warning (never a refusal).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/session/live_session.h"

namespace halvet {

// The refusal "SOURCE_INDEX_INTERNAL_ONLY: {...}" when the path, with "\" as "/" and ASCII
// lower-cased, contains "/source_index/"; nothing otherwise.
std::optional<std::string> guard_source_index_read(const std::filesystem::path& path);

// True for a text naming a structured search result file (results.ndjson and kin).
bool is_structured_search_result_ref(std::string_view text);

// The fixed warning text when the Python script draws a chart from data typed into it
// while the session holds readable structured search results; none otherwise.
std::optional<std::string> check_visualization_data_source(const LiveSessionRuntime& runtime,
                                                           const std::filesystem::path& path,
                                                           std::string_view script);

inline constexpr std::string_view kVisualizationDataSourceWarning =
    "VISUALIZATION_DATA_SOURCE_WARNING: Structured search result artifacts are available in this session. For "
    "quantitative charts, tables, distributions, and trend scripts, read those artifacts directly (for example "
    "results.ndjson or exact_read_plan/materialized data) instead of copying search rows or aggregate chart "
    "datasets into hardcoded arrays/dicts; label sample/topk scope when using returned samples.";

}  // namespace halvet
